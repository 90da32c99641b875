// The settings validator: checks an EncoderSettings record against the rules of its profile,
// the H.264 level limits, the HRD buffer model and the rules of its target format, reports
// every finding as a numbered message through the host's printers and repairs on request.
#pragma once

#include <cstdint>

#include "enc_avc.h"

// Options of a check; bits other than these two are ignored.
using CheckOptions = uint32_t;
inline constexpr CheckOptions kCheckRepair = 1;       // change offending fields to the nearest allowed value
inline constexpr CheckOptions kCheckDeriveLevel = 2;  // raise level_id to the smallest level that fits

// Results.
inline constexpr int32_t kCheckClean = 0;     // nothing found
inline constexpr int32_t kCheckFindings = 1;  // findings, not repaired (also for a null record)
inline constexpr int32_t kCheckRepaired = 4;  // findings, repaired

// `resources` may be null (the validator's own messages are then dropped, the table checkers
// print to standard output); `reserved` is not used.
int32_t val_check_settings(ResourceCallback resources, EncoderSettings* s, CheckOptions options, int32_t reserved);

// The host's check: the record's frame rate is normalised first, then checked as above.
int32_t val_check_host_settings(ResourceCallback resources, EncoderSettings* settings, uint32_t options,
                                int32_t reserved);
