/*
 * Carries an encoding session from creation to release by turning the host's settings and options
 * into engine parameters and driving the engine with them. Creation builds the parts and stores
 * converted parameters in the engine; Init reads those back, adds the multipass options, stores
 * them again and starts the engine. Flush may drain the pictures early, Done closes the session
 * and prints the totals, and the instance then remains for another Init or for release. The
 * stream_error and flushed words are shared between these steps and decide whether a session's end
 * drains the engine, aborts it or goes straight to closing.
 */
#include "api/encoder_instance.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "api/host_delivery.h"
#include "settings/frame_rate.h"
#include "settings/settings_convert.h"
#include "settings/settings_to_params.h"
#include "settings/settings_validator.h"

namespace {

constexpr uint32_t kUserRecordBytes = 24;
constexpr char kPlatformText[] = "Linux 64-bit";

void debug(EncoderInstance* in, const char* text) {
  // The text travels as an argument of "%s", so a percent sign in it is printed and not read as a
  // format.
  if (in != nullptr && in->host_callbacks != nullptr) in->host_callbacks->dbg_printf(in, 1, "%s", text);
}

int32_t mp_send(MultipassInterface* mp, uint32_t id, void* data, uint32_t bytes) {
  // A missing object or handler gives -1, which callers can tell from the answer 0 that
  // api_parse_init_options takes as "statistics exist".
  if (mp == nullptr || mp->aux_info == nullptr) return -1;
  return mp->aux_info(mp, nullptr, id, data, bytes);
}

// Releases the multipass buffers of a previous session and clears the parameters' pointers.
void release_multipass_buffers(EncoderInstance* in) {
  std::free(in->owned_stats_data);
  std::free(in->owned_record);
  in->owned_stats_data = nullptr;
  in->owned_record = nullptr;
  // The parameters may not exist yet when api_free_instance cleans up after a failed creation.
  if (in->params != nullptr) {
    in->params->HostStatsData = nullptr;
    in->params->HostStatsSize = 0;
    in->params->HostStatsRecord = nullptr;
    in->params->HostStatsRecordLength = nullptr;
  }
}

// Copies the bytes [first, last_end) of one record into another.
void copy_fields(EncoderParams* to, const EncoderParams* from, size_t first, size_t last_end) {
  // The range is measured in bytes of the record's layout, so moving a field of EncoderParams into
  // or out of a copied range changes what api_update_settings transfers.
  std::memcpy(reinterpret_cast<uint8_t*>(to) + first, reinterpret_cast<const uint8_t*>(from) + first,
              last_end - first);
}

}  // namespace

CVideoEncoderAVC* api_instance_engine(EncoderInstance* instance) {
  if (instance == nullptr || instance->engine == nullptr) return nullptr;
  // The downcast holds because the engine of an instance comes from eng_create, which returns a
  // CVideoEncoderAVC.
  return static_cast<CVideoEncoderAVC*>(instance->engine);
}

void api_free_instance(EncoderInstance* in) {
  if (in == nullptr) return;
  debug(in, "H.264/AVC: Destroying encoder instance ...");
  eng_destroy(&in->engine);
  delete in->callback;
  in->callback = nullptr;
  // This writes through in->params to clear its pointers, so it has to run before the parameters
  // are deleted.
  release_multipass_buffers(in);
  delete in->params;
  delete in->host_callbacks;
  delete in;
}

EncoderInstance* api_new_instance(ResourceCallback resources, const EncoderSettings* settings) {
  if (settings == nullptr) return nullptr;
  // The braces zero every pointer, so a failure at any later step can go through
  // api_free_instance, which then finds null for the parts not made yet.
  EncoderInstance* in = new (std::nothrow) EncoderInstance{};
  if (in == nullptr) return nullptr;
  in->host_callbacks = new (std::nothrow) HostCallbacks{};
  if (in->host_callbacks == nullptr) {
    delete in;
    return nullptr;
  }
  // The lookup comes before the first message because all messages go through the table it fills.
  api_lookup_host_callbacks(resources, in->host_callbacks);
  const HostCallbacks& cb = *in->host_callbacks;
  cb.inf_printf("Creating %s H.264/AVC video encoder ...", kApiProductText);
  cb.inf_printf("  Version:  %s", kApiVersionText);
  cb.inf_printf("  Platform: %s", kPlatformText);
  debug(in, "H.264/AVC: Creating new encoder instance ...");

  in->engine = eng_create();
  if (in->engine == nullptr) {
    debug(in, "H.264/AVC: \t \t failed to create encoder engine.");
    api_free_instance(in);
    return nullptr;
  }
  in->callback = new (std::nothrow) CStdVideoCallback(in);
  if (in->callback == nullptr) {
    debug(in, "H.264/AVC: \t \t failed to create callback instance.");
    api_free_instance(in);
    return nullptr;
  }
  in->params = new (std::nothrow) EncoderParams{};
  if (in->params == nullptr) {
    debug(in, "H.264/AVC: \t \t failed to create settings instance.");
    api_free_instance(in);
    return nullptr;
  }
  in->output_stream = nullptr;

  // The host's record stays as it is: the check and the conversion work on a copy.
  EncoderSettings copy;
  std::memcpy(&copy, settings, sizeof copy);
  if (val_check_host_settings(resources, &copy, 0, 0) != 0) {
    debug(in, "H.264/AVC: \t \t check settings failed.");
    api_free_instance(in);
    return nullptr;
  }
  FrameInfo frame{};
  // Only a negative conversion result is a failure, while set_params fails on anything but 0. The
  // short circuit keeps a record that failed to convert from reaching the engine.
  if (api_settings_to_params(&copy, in->params, &frame) < 0 || in->engine->set_params(in->params, &frame) != 0) {
    debug(in, "H.264/AVC: \t \t set settings failed.");
    api_free_instance(in);
    return nullptr;
  }
  // Taken from the copy, so it is the value as the check left it, which need not be the one in the
  // host's record.
  in->vbv_buffer_units = static_cast<uint32_t>(copy.vbv_buffer_units);
  return in;
}

int32_t api_get_parameter_sets(EncoderSettings* settings, uint8_t* buffer, uint32_t* size) {
  if (settings == nullptr || buffer == nullptr || size == nullptr) return 1;
  CVideoEncoderAVC* engine = eng_create();
  if (engine == nullptr) return 1;
  // This works on the host's own record, unlike api_new_instance, which works on a copy.
  api_normalise_frame_rate(settings);
  EncoderParams* p = new (std::nothrow) EncoderParams{};
  int32_t result = 1;
  if (p != nullptr) {
    FrameInfo f{};
    api_settings_to_params(settings, p, &f);
    // A record the engine cannot store would give the sets of its defaults instead.
    if (engine->set_params(p, &f) == 0) {
      // The capacity is read out first because the same word receives the byte count.
      const uint32_t capacity = *size;
      result = engine->write_parameter_sets(buffer, capacity, size) == 0 ? 0 : 1;
    }
  }
  delete p;
  // eng_destroy takes the address of an interface pointer, so the engine needs a variable of that
  // type here.
  IAVCEncoder* e = engine;
  eng_destroy(&e);
  return result;
}

int32_t api_parse_init_options(EncoderInstance* in, uint32_t options, void** ext) {
  if (in == nullptr || in->params == nullptr) return -1;
  EncoderParams& p = *in->params;
  const HostCallbacks& cb = *in->host_callbacks;
  // Each option that brings a pointer takes the next slot, in the order of the code below. With
  // options 0x1910 slot 0 is skipped, slot 1 is the multipass object and slot 2 the chapter list;
  // with 0x1800 the statistics file takes no slot and the chapter list is slot 0.
  size_t k = 0;  // next unused pointer of ext
  if ((options & kInitSkipPointer) != 0 && ext != nullptr) ++k;
  const uint32_t pass = options & kInitPassMask;
  // The pass values 0x900 and 0xF00 both contain the bit 0x100 and so land here, while 0x800 and
  // 0x400 lack it and reach the branches below.
  if ((options & kInitMultipassObject) != 0 && ext != nullptr) {
    // The slot is used up even when RCMode is 0 and the object is ignored; otherwise the chapter
    // list would be read from the wrong slot.
    MultipassInterface* mp = static_cast<MultipassInterface*>(ext[k++]);
    if (p.RCMode != 0 && mp != nullptr) {
      in->multipass = mp;
      if (pass == kInitAnalyzerPass) {
        p.Pass = 1;
        mp_send(mp, kMpSetupBegin, nullptr, 0);
        mp_send(mp, kMpSetupDone, nullptr, 0);
        cb.inf_printf("H.264/AVC: analyzer pass ...");
      } else if (pass == kInitEncoderPass) {
        uint32_t stats_size = 0;
        // The size is asked for only after the object confirms that it has statistics. In every
        // other case it stays 0, and the encoder pass falls back to an analyzer pass.
        if (mp_send(mp, kMpHaveStats, nullptr, 0) == 0) mp_send(mp, kMpStatsSize, &stats_size, 0);
        if (stats_size != 0) {
          void* data = std::malloc(stats_size);
          if (data == nullptr) return -1;
          // Ownership is recorded at once, so release_multipass_buffers can free the block even if
          // the record buffer below cannot be allocated.
          in->owned_stats_data = data;
          p.HostStatsData = data;
          p.HostStatsSize = stats_size;
          mp_send(mp, kMpReadStats, data, stats_size);
          mp_send(mp, kMpStatsRead, nullptr, 0);
          mp_send(mp, kMpSetupBegin, nullptr, 0);
          p.Pass = 2;
          mp_send(mp, kMpSetupDone, nullptr, 0);
          cb.inf_printf("H.264/AVC: encoder pass ...");
        } else {
          cb.err_printf("H.264/AVC Error: No meta data found for multipass. Starting analyzer pass ...");
          p.Pass = 1;
          mp_send(mp, kMpSetupBegin, nullptr, 0);
          mp_send(mp, kMpSetupDone, nullptr, 0);
        }
      }
      // Every pass of a host object leaves one statistics record per picture in this buffer.
      in->owned_record = std::calloc(1, kMpRecordBufferBytes);
      if (in->owned_record == nullptr) return -1;
      p.HostStatsRecord = in->owned_record;
      // The parameters point into the instance itself, so the instance must stay at its address
      // and outlive their use.
      p.HostStatsRecordLength = &in->multipass_record_length;
    }
  } else if (pass == kInitStatisticsFile) {
    if (p.RCMode != 0) {
      std::snprintf(p.StatFile, sizeof p.StatFile, "%s", kStatisticsFileName);
      // The file is opened only to see whether it exists: found means second pass, absent means
      // first. Since api_end_session removes it after a second pass, the next session with this
      // option starts with a first pass again.
      if (std::FILE* f = std::fopen(p.StatFile, "rb")) {
        std::fclose(f);
        p.Pass = 2;
        cb.inf_printf("H.264/AVC: encoder pass ...");
      } else {
        p.Pass = 1;
        cb.inf_printf("H.264/AVC: analyzer pass ...");
      }
    }
  } else if (pass == kInitRecordRange && ext != nullptr) {
    const uint32_t* range = static_cast<const uint32_t*>(ext[k++]);
    if (p.RCMode != 0 && range != nullptr) {
      // The host's array holds the first record and then the number of records, so {100, 50}
      // selects 50 records starting at record 100.
      p.StatsFirstRecord = static_cast<int32_t>(range[0]);
      p.StatsRecordCount = static_cast<int32_t>(range[1]);
    }
  }
  if ((options & kInitChapterList) != 0 && ext != nullptr) {
    // Only the pointer is kept, so the host's list has to stay valid for as long as the instance
    // uses it.
    in->chapter_list = static_cast<const ChapterEntry*>(ext[k++]);
  }
  return 0;
}

int32_t api_init_instance(EncoderInstance* in, OutputStream* stream, uint32_t options, void** ext) {
  if (in == nullptr) return 1;
  debug(in, "H.264/AVC: Initalizing encoder instance ...");
  if (stream == nullptr) return 1;
  CVideoEncoderAVC* engine = api_instance_engine(in);
  // A session that is still running is ended by Done first: a second Init is refused.
  if (engine == nullptr || in->params == nullptr || engine->initialised()) {
    debug(in, "H.264/AVC: \t \t failed.");
    return 1;
  }
  in->output_stream = stream;
  in->preview_request = nullptr;
  in->precoded_au = nullptr;
  in->slot_precoded_au = nullptr;
  in->aux_picture = nullptr;
  in->user_record = nullptr;
  in->bytes_delivered = 0;
  in->bytes_at_stream_record = 0;
  in->stream_error.store(0);
  in->flushed = 0;
  in->frame_number_offset = 0;
  in->pic_struct_code = 0;

  FrameInfo frame{};
  engine->get_params(in->params, &frame);
  // The release follows get_params because the parameters read back can still carry the buffer
  // pointers of the previous session, and these must be cleared before the new options are
  // applied.
  release_multipass_buffers(in);
  if (api_parse_init_options(in, options, ext) != 0) {
    debug(in, "H.264/AVC: \t \t failed.");
    return 1;
  }
  // Hands the pass number and buffer pointers chosen by the options to the engine, so it has to
  // stand between the parsing and init.
  engine->set_params(in->params, &frame);
  // The library allocates from its own heap: the host's allocators stay in HostCallbacks.
  if (engine->init(nullptr, nullptr, in->callback, kUserRecordBytes) != 0) {
    if (engine->last_error()[0] != 0) in->host_callbacks->err_printf("%s", engine->last_error());
    debug(in, "H.264/AVC: \t \t failed.");
    return 1;
  }
  in->session_open = 1;
  return 0;
}

int32_t api_end_session(EncoderInstance* in, int32_t abort_encoding) {
  if (in == nullptr || in->engine == nullptr) return 1;
  IAVCEncoder* engine = in->engine;
  // A recorded stream error forces an abort even when the host asked for a normal finish.
  if (abort_encoding != 0 || in->stream_error.load() != 0) {
    engine->abort();
  } else if (in->flushed == 0) {
    engine->flush();
    engine->write_end_of_sequence();
    in->flushed = 1;
  }
  const int32_t closed = engine->close();
  const EncoderParams& p = *in->params;
  // The statistics of a finished second pass are used up. Without a session (Init failed or
  // never ran) they were not used and stay.
  if (in->session_open != 0 && p.Pass == 2 && p.StatFile[0] != 0) std::remove(p.StatFile);
  in->session_open = 0;
  if (in->multipass != nullptr) {
    mp_send(in->multipass, kMpStatsRead, nullptr, 0);
    if (p.Pass == 2) {
      mp_send(in->multipass, kMpEncoderPassEnd, nullptr, 0);
      if (in->multipass->finish != nullptr) in->multipass->finish(in->multipass, 1);
    }
  }
  // Only the result of close counts; those of flush, abort and the multipass messages do not
  // change it.
  return closed != 0 ? 1 : 0;
}

int32_t api_done(EncoderInstance* in, int32_t abort_encoding) {
  if (in == nullptr || in->engine == nullptr) return 1;
  in->host_callbacks->dbg_printf(in, 1, "H.264/AVC: %s encoding session ...",
                                 abort_encoding != 0 ? "Aborting" : "Finishing");
  const int32_t result = api_end_session(in, abort_encoding);
  EncodeStatistics t{};
  // Read after the session has ended, so that pictures drained by the final flush are in the
  // totals.
  in->engine->get_statistics(&t);
  const HostCallbacks& cb = *in->host_callbacks;
  // 80 dashes and the terminating zero.
  char line[81];
  std::memset(line, '-', 80);
  line[80] = 0;
  cb.inf_printf("\nH.264 Encoding Done.");
  cb.inf_printf("%s", line);
  cb.inf_printf("Frames: %u incoming, %u encoded", t.frames_in, t.frames_encoded);
  // The count is in bits: 16000 prints as 16.00 kbits and 2.00 kbytes.
  cb.inf_printf("Bits written: %.2f kbits (%.2f kbytes)", t.bits_written / 1000.0, t.bits_written / 8000.0);
  cb.inf_printf("Avg. Bitrate: %.2f kbits per second", t.average_bitrate / 1000.0);
  if (in->params->CalcQuality != 0) {
    cb.inf_printf("Overall PSNR: Y=%.2f U=%.2f V=%.2f", t.psnr_y_total, t.psnr_u_total, t.psnr_v_total);
  }
  cb.inf_printf("Time elapsed: %.2f seconds", static_cast<double>(t.elapsed_time) / 1000.0);
  cb.inf_printf("%s", line);
  return result;
}

int32_t api_flush(EncoderInstance* in, int32_t abort_encoding) {
  if (in == nullptr || in->engine == nullptr) return 1;
  const HostCallbacks& cb = *in->host_callbacks;
  if (abort_encoding == 0 && in->stream_error.load() == 0) {
    cb.inf_printf("H.264/AVC: Flush");
    in->engine->flush();
    in->engine->write_end_of_sequence();
    // Tells api_end_session that the draining is done. The engine is not closed here, so Done is
    // still needed before another Init.
    in->flushed = 1;
  } else {
    cb.inf_printf("H.264/AVC: Abort");
    in->engine->abort();
  }
  return 0;
}

int32_t api_update_settings(EncoderInstance* in, const EncoderSettings* settings) {
  if (in == nullptr || in->engine == nullptr || settings == nullptr) return 1;
  // Neither record is filled here: get_params writes the first, and the second starts as a copy of
  // it, so fields the conversion leaves alone keep their current values.
  EncoderParams* live = new (std::nothrow) EncoderParams;
  EncoderParams* converted = new (std::nothrow) EncoderParams;
  int32_t result = 1;
  FrameInfo frame{};
  if (live != nullptr && converted != nullptr && in->engine->get_params(live, &frame) == 0) {
    *converted = *live;
    api_convert_settings(settings, converted);
    // What may change between pictures: the entropy mode; the GOP, rate-control, multipass,
    // motion-search, partition, intra/inter and deblocking block; the mode-decision block.
    live->EntropyMode = converted->EntropyMode;
    copy_fields(live, converted, offsetof(EncoderParams, MaxIntraPeriod),
                               offsetof(EncoderParams, AdaptiveStrength) + sizeof(int32_t));
    copy_fields(live, converted, offsetof(EncoderParams, RDOMode),
                               offsetof(EncoderParams, Lambda) + sizeof(int32_t));
    // in->params is not touched; the next Init reads the parameters back from the engine.
    result = in->engine->update_params(live, &frame) == 0 ? 0 : 1;
  }
  delete live;
  delete converted;
  return result;
}

uint32_t api_get_vbv_state(EncoderInstance* in) {
  // All bits set stands for "no instance or engine", since 0 could be a real fullness.
  if (in == nullptr || in->engine == nullptr) return 0xFFFFFFFFu;
  EncodeStatistics t{};
  in->engine->get_statistics(&t);
  return t.fullness_end;
}
