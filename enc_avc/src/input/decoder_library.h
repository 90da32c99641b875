// The H.264 decoder library behind the decode mode of the compressed input: how it is found
// and loaded, the object its entry point returns, and the loop that feeds it a unit and
// fetches its pictures.
//
// The library is a shared object named "lumoro" or, failing that, "tavish", loaded only from an
// absolute directory: the one given by the caller, or else the directory of the module that
// holds this code. On Linux the file is lib<name>.so (the name a CMake SHARED library target
// <name> gets); the system's search path is never consulted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/module_loader.h"

struct DecoderObject;

using DecoderCreateFn = DecoderObject* (*)(void* reserved0, void* reserved1, void* reserved2);
// Takes up to `count` bytes; returns how many it took.
using DecoderFeedFn = uint32_t (*)(DecoderObject* decoder, const uint8_t* bytes, uint32_t count);
// Runs control `code`; returns a status word.
using DecoderControlFn = uint32_t (*)(DecoderObject* decoder, uint32_t argument, uint32_t code,
                                      void* buffer, uint32_t buffer_size);

// What the entry point returns: the decoder's functions at fixed places, its own data around.
struct DecoderObject {
  void* reserved0[3];
  DecoderFeedFn feed;  // byte 24
  void* reserved1;
  DecoderControlFn control;  // byte 40
};
static_assert(offsetof(DecoderObject, feed) == 24 && offsetof(DecoderObject, control) == 40,
              "decoder object layout");

inline constexpr const char kDecoderEntryPoint[] = "lumoro_create";
inline constexpr const char kDecoderPrimaryName[] = "lumoro";
inline constexpr const char kDecoderSecondaryName[] = "tavish";

enum DecoderControlCode : uint32_t {
  kDecoderStart = 0x10000,        // start-up, first call
  kDecoderConfigure = 0x10096,    // start-up, second call: four i32 -1, -1, -1, 0
  kDecoderRun = 0x10001,          // start-up, third call
  kDecoderPoll = 0x10010,         // status word, see the bits below
  kDecoderGetSize = 0x10014,      // writes a pointer to two i32 (width, height) into the buffer
  kDecoderBufferReady = 0x10002,  // argument 16: the picture buffer exists
  kDecoderPictureTaken = 0x1000f, // a ready picture is about to be fetched (8-byte buffer)
  kDecoderFetch = 0x10007,        // copies the picture into the planes of the record
};

enum DecoderStatusBit : uint32_t {
  kDecoderStatusSizeKnown = 0x100,
  kDecoderStatusPictureReady = 0x1 | 0x400000,  // both bits
  kDecoderStatusEnd = 0x2000,
};

constexpr uint32_t kFourccYV12 = 0x32315659;  // 'Y','V','1','2' in memory order

// The 88-byte record that control kDecoderFetch fills: width, height, FOURCC "YV12", the luma,
// Cb and Cr plane pointers (in memory Cr follows luma and Cb follows Cr), a null pointer and
// the three strides.
struct DecodedPictureRecord {
  int32_t width;
  int32_t height;
  uint32_t fourcc;
  uint32_t reserved0;
  uint8_t* luma;
  uint8_t* cb;
  uint8_t* cr;
  uint8_t* unused;
  int32_t luma_stride;
  int32_t cb_stride;
  int32_t cr_stride;
  uint8_t reserved1[28];
};
static_assert(sizeof(DecodedPictureRecord) == 88, "decoded picture record layout");

// Largest picture accepted from a decoder: 16384 samples a side, and no more than the frame
// size of the highest H.264 level (139264 macroblocks).
constexpr int32_t kDecoderMaxSide = 16384;
constexpr uint64_t kDecoderMaxSamples = 139264ull * 256ull;

// Why the decoder path failed.
enum DecoderError : uint32_t {
  kDecoderOk = 0,
  kDecoderNoDirectory,     // the given directory is not absolute, or our own is not known
  kDecoderNotFound,        // neither library could be loaded from the directory
  kDecoderNoEntryPoint,    // the library lacks "lumoro_create"
  kDecoderCreateFailed,    // the entry point returned no object
  kDecoderBadObject,       // the object lacks its feed or control function
  kDecoderStalled,         // a call took no bytes and gave no picture or end of stream
  kDecoderOvertook,        // the decoder claims more bytes than it was given
  kDecoderBadSize,         // the picture size is missing or out of range
  kDecoderNoMemory,
};

const char* pt_decoder_error_text(uint32_t error);

struct DecoderLibrary {
  PlatModule module;
  uint32_t loaded;
  char path[1024];      // the file that was loaded or tried last
  uint32_t last_error;  // PlatModuleError of the last failed step
  char detail[256];     // the system loader's message for it
};

void pt_lib_init(DecoderLibrary* lib);
// Loads <directory>/lib<name>.<extension> ("so" when extension is null). The directory must be
// absolute and the name a plain file name part (letters, digits, '_', '-', '.'; no '/').
// Returns 1 with the library loaded, or 0.
uint32_t pt_lib_load(DecoderLibrary* lib, const char* directory, const char* name,
                     const char* extension);
// The entry point's address, or null with last_error recorded.
void* pt_lib_get_entry(DecoderLibrary* lib, const char* symbol);
void pt_lib_unload(DecoderLibrary* lib);

// A decoded picture as handed on: planes in YV12 memory order (luma, Cr, Cb), each named.
struct DecodedPicture {
  int32_t width;
  int32_t height;
  uint32_t fourcc;  // kFourccYV12
  uint8_t* data;    // start of the buffer: the luma plane, then Cr, then Cb
  uint8_t* luma;
  uint8_t* cb;
  uint8_t* cr;
  int32_t luma_stride;
  int32_t chroma_stride;
};

// The decoder path of one compressed input.
struct DecoderSession {
  DecoderLibrary library;
  DecoderObject* decoder;  // null until loaded
  DecodedPictureRecord record;
  uint8_t* picture_buffer;
  uint32_t picture_capacity;
  int32_t buffer_width;  // size the record describes (0: no buffer yet)
  int32_t buffer_height;
  uint32_t flush;        // the decoder has not yet taken all bytes of the current unit
  uint32_t idle_pictures;  // pictures in a row delivered without any byte taken
  DecodedPicture picture;  // the picture of the last step that gave state 2
  uint32_t error;          // DecoderError
};

void pt_decoder_init(DecoderSession* d);
// Finds, loads and starts the decoder. `directory` is an absolute directory, or null for the
// directory of this library. Returns 0, or -1 with d->error set and nothing left loaded.
int32_t pt_load_decoder(DecoderSession* d, const char* directory);
// Feeds unit[*read_pos .. used) and polls. Returns 0 (all bytes taken, no picture), 2 (a
// picture is in d->picture; d->flush is set when bytes of the unit remain), 5 (end of stream)
// or -1 (d->error says why).
int32_t pt_decode_step(DecoderSession* d, const uint8_t* unit, uint32_t used, uint32_t* read_pos);
// Frees the picture buffer, forgets the decoder object and unloads the library.
void pt_unload_decoder(DecoderSession* d);
