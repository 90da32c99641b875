// Rules of the target formats (devices and disc formats) named by video_type.
#pragma once

#include "settings/validator_printers.h"
#include "enc_avc.h"

// Applies the rules of the record's video_type; findings are counted in `c`. Types without
// rules leave the record alone.
void val_check_target_rules(ValContext& c, EncoderSettings* s);
