// Pass-through of pre-coded AVC-Intra access units: the unit handed in with a picture is spliced
// into the output instead of coding the picture, with a fresh access unit delimiter, the
// stream's own parameter sets on the first picture (the unit's own block removed on later ones),
// the time code of its UMID user-data SEI re-stamped to the picture's position, some UMID items
// blanked, and the idr_pic_id of its slices changed where it would repeat the previous pre-coded
// unit's. Every read and write stays inside the unit's length; an edit that would break the
// emulation prevention of the unit is not made.
#pragma once

#include <cstdint>

#include "common/input_frame.h"
#include "common/picture_records.h"

struct AccessUnitContext;

// 0 when the unit was appended; 1 when it does not have the expected form (nothing of it is
// appended then; headers already written stay in the output).
int32_t pt_copy_precoded_au(AccessUnitContext* ctx, CodingPicture* picture);

// Cursor steps over the unit's bytes (`n` bytes at `u`, cursor `*pos`).
int32_t pt_expect_start_code(const uint8_t* u, uint32_t n, uint32_t* pos);  // 0 found
int32_t pt_skip_aud(const uint8_t* u, uint32_t n, uint32_t* pos);           // 0 skipped
int32_t pt_match_sei_uuid(const uint8_t* u, uint32_t n, uint32_t* pos);     // 1 matched
// Cursor on the SEI header byte. 0: no UMID block (*found 0) or the cursor behind the "UMID" tag
// (*found 1); 1: a UMID-sized payload without its UUID or tag.
int32_t pt_find_umid_payload(const uint8_t* u, uint32_t n, uint32_t* pos, int32_t* found);
// Re-stamps the time-code item at the cursor (tag 0x13); 1 for another tag or a short unit.
int32_t pt_restamp_timecode(AccessUnitContext* ctx, const CodingPicture* picture, uint8_t* u,
                            uint32_t n, uint32_t* pos);
void pt_write_aud(AccessUnitContext* ctx);
// The idr_pic_id that stands before `value` in the cycle 3, 4, 5 (0 for other values).
uint32_t pt_map_idr_pic_id(uint32_t value);
