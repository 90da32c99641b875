// Multipass statistics: the per-picture StatsRecord that a first pass writes to the statistics
// file (or to the host's statistics object), the file header, and the reader that a second
// pass uses. Everything read is outside input: the reader takes a source whole, checks its
// size and header, and checks every record before any field of it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// File layout, little-endian without padding: StatsFileHeader, then one StatsRecord per coded
// picture in coding order.
struct StatsFileHeader {
  uint32_t magic;        // kStatsMagic, the bytes "AVCS"
  uint16_t version;      // kStatsVersion
  uint16_t record_size;  // kStatsRecordSize
};

inline constexpr uint32_t kStatsMagic = 0x53435641;
inline constexpr uint16_t kStatsVersion = 7;
inline constexpr uint16_t kStatsRecordSize = 68;
inline constexpr size_t kStatsHeaderSize = 8;

struct StatsRecord {
  int32_t type;                // PictureType 0..3
  int32_t verdict;             // LookaheadVerdict of the picture's input slot
  int32_t pic_struct;          // 0..8
  int32_t flags;               // PictureFlags
  int32_t qp;                  // average macroblock QP (while coding: the QP chosen)
  int32_t picture_number;      // frame number; for fields 2 x frame number (+ 1 second field)
  int32_t display_position;    // display field position
  int32_t field_count;         // display field count
  int32_t removal_delay;       // CPB removal delay, clock ticks since the buffering period
  int32_t next_removal_delay;  // removal delay of the next access unit
  int32_t texture_bits;
  int32_t header_bits;
  int32_t other_bits;  // access-unit bits outside the macroblock layers
  int32_t intra_mbs;
  int32_t coded_inter_mbs;
  int32_t uncoded_inter_mbs;
  int32_t detail_ratio;  // 0..100
};
static_assert(sizeof(StatsRecord) == kStatsRecordSize, "a statistics record is 17 words");

// Display fields of a picture by pic_struct 0..8.
inline constexpr int32_t kPicStructFieldCount[9] = {2, 1, 1, 2, 2, 3, 3, 4, 6};

// What a second pass takes from a source: records after the first `skip` (shifted down in
// picture number by `skip`), at most `limit` of them (0: all). `frame_mbs` is the macroblock
// count of a frame of this encode; every record must describe a picture of that size.
struct StatsReadOptions {
  int32_t skip;
  int32_t limit;
  int32_t frame_mbs;
};

// The records taken from a source, in coding order.
struct StatsSet {
  StatsRecord* records;
  int32_t count;
};

// Picture numbers lie at most this far from the record's position in coding order (a mini-GOP
// holds at most four frames, eight fields, and its anchor is coded first).
inline constexpr int32_t kStatsReorderWindow = 8;

// Checks one record for a frame of `frame_mbs` macroblocks (the picture number is checked by
// the reader, which knows the record's position). 0 when usable; otherwise -1 with the reason
// in `why`.
int32_t stats_check_record(const StatsRecord* r, int32_t frame_mbs, char* why, size_t why_size);

// Reads a whole statistics source held in memory. Returns 0 with the records in `out` (count 0
// when the skip leaves none; `out->records` then null), or -1 with a message in `error` and
// nothing allocated. The picture numbers must each appear once and follow the coding order
// (within kStatsReorderWindow of the record's position); without skip and limit every number
// must lie within the records read, with them numbers outside are allowed (a cut mini-GOP).
int32_t stats_parse(const uint8_t* data, size_t size, const StatsReadOptions* options,
                    StatsSet* out, char* error, size_t error_size);

// Reads the whole file at `path` into a new buffer (released with stats_free_bytes). 0, or -1
// with a message when it cannot be opened or read in full.
int32_t stats_read_file(const char* path, uint8_t** data, size_t* size, char* error,
                        size_t error_size);
void stats_free_bytes(uint8_t* data);
void stats_free_set(StatsSet* set);

// Serialises a record, with the file header before it when `with_header`; returns the bytes
// written into `out` (76 or 68).
size_t stats_encode(const StatsRecord* r, bool with_header,
                    uint8_t out[kStatsHeaderSize + kStatsRecordSize]);
