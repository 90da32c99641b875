// The engine's parameter record EncoderParams, its frame words FrameInfo and their defaults.
//
// The field names are the configuration keys of the engine's text file. The order of the
// fields matters: the update between pictures copies and compares runs of consecutive fields.
#pragma once

#include <cstddef>
#include <cstdint>

// Length of every text field of the record (file names), terminator included.
inline constexpr size_t kParamTextSize = 1024;

struct EncoderParams {
  int32_t Profile;                   // profile_idc: 66, 77, 100, 110, 122 or 144 (88 is known to the profile rules)
  int32_t Level;                     // level as level_id numbers (10..51, 16 for 1b); 100 = choose automatically
  int32_t ChromaFormat;              // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  int32_t EntropyMode;               // 0 CAVLC, 1 CABAC
  int32_t TransformType;             // 8x8 transform mode; the conversion sets 1 from profile 100 on, else 0
  int32_t LosslessCompression;       // lossless coding switch (the conversion sets 0)
  int32_t BitDepthLuma;              // luma bit depth
  int32_t BitDepthChroma;            // chroma bit depth
  int32_t InterlaceMode;             // 0 progressive, 1 field pictures, 2 MBAFF
  int32_t TopFieldFirst;             // 1 = top field first
  int32_t SliceMode;                 // slice partitioning mode (the conversion sets 0: fixed number of slices)
  int32_t SliceArgument;             // number of slices per picture
  int32_t MaxIntraPeriod;            // distance between I pictures
  int32_t MinIntraPeriod;            // shortest distance between I pictures (scene cuts)
  int32_t BFramesCount;              // B pictures between references
  int32_t BFramesReference;          // B pictures used as references
  int32_t PyramidCoding;             // pyramid B coding
  int32_t EnableSCD;                 // scene-change detection
  int32_t AdaptiveB;                 // adaptive number of B pictures
  int32_t IDRPeriod;                 // every n-th I picture is an IDR picture
  int32_t FixedIPosition;            // I pictures only at multiples of MaxIntraPeriod
  int32_t IsolatedGops;              // closed GOPs
  int32_t RCMode;                    // rate control: 0 constant QP, 1 VBR, 2 CBR, 3 the quality-targeted mode
  int32_t QuantI;                    // QP of I pictures
  int32_t QuantP;                    // QP of P pictures
  int32_t QuantB;                    // QP of B pictures
  int32_t QuantBR;                   // QP of reference B pictures
  int32_t QuantMin;                  // smallest QP
  int32_t QuantMax;                  // largest QP
  int32_t CbOffset;                  // chroma_qp_index_offset
  int32_t CrOffset;                  // second_chroma_qp_index_offset
  int32_t AvgBitrate;                // average bit rate, bits per second
  int32_t HssRate;                   // peak bit rate, bits per second
  int32_t CpbSize;                   // CPB size in bits
  int32_t UseNalHRD;                 // NAL HRD parameters and model
  int32_t UseVclHRD;                 // VCL HRD parameters and model
  int32_t MaxPictureBits;            // bound on the bits of one picture (or slice); 0 = none
  int32_t CpbFullness;               // initial CPB fullness in CpbFullnessUnits
  int32_t CpbFullnessTarget;         // target CPB fullness at the end
  int32_t CpbFullnessUnits;          // 0 percent, 1 bits, 2 ticks of 90 kHz
  int32_t CpbRemovalDelay;           // initial CPB removal delay request
  int32_t FixedPictureBits[4];       // picture sizes in bits for I, P, B and reference B pictures; used when the first is not 0
  int32_t MaskingStrengthLuma;       // adaptive quantisation: luminance masking
  int32_t MaskingStrengthContr;      // adaptive quantisation: contrast masking
  int32_t MaskingStrengthCplx;       // adaptive quantisation: complexity masking
  int32_t MaskingStrengthExtra[5];   // five further adaptive-quantisation strengths
  int32_t Pass;                      // multipass: 0 single pass, 1 analyzer pass, 2 encoder pass
  char StatFile[kParamTextSize];               // multipass statistics file name
  void* HostStatsData;               // statistics read from the host object (encoder pass)
  uint32_t HostStatsSize;            // size of HostStatsData in bytes
  void* HostStatsRecord;             // 1024-byte buffer for the per-picture statistics record to the host
  uint32_t* HostStatsRecordLength;   // where the rate control leaves the length of that record
  int32_t StatsFirstRecord;          // first statistics record of the second pass
  int32_t StatsRecordCount;          // number of statistics records of the second pass
  int32_t EnableME;                  // motion estimation on
  int32_t SubPelMode;                // sub-sample motion search mode 0..2
  int32_t SubBlockMode;              // search sub-macroblock partitions
  int32_t WeightedPred;              // weighted prediction in P slices
  int32_t WeightedBiPred;            // weighted bi-prediction
  int32_t NumRefFrames;              // reference frames
  int32_t SearchRange;               // motion search range in pixels
  int32_t OutOfPicMVs;               // motion vectors may point outside the picture
  int32_t ConstrainedME;             // constrained motion search
  int32_t MaxL0Active;               // most active list-0 references minus 1; -1 = not set
  int32_t MaxL1Active;               // most active list-1 references minus 1; -1 = not set
  int32_t EnableIntra_16x16;         // intra 16x16 allowed
  int32_t EnableIntra_8x8;           // intra 8x8 allowed
  int32_t EnableIntra_4x4;           // intra 4x4 allowed
  int32_t EnableIntra_PCM;           // I_PCM allowed
  int32_t EnableInter_16x16;         // inter 16x16 mode allowed
  int32_t EnableInter_8x8;           // inter 8x8 mode allowed
  int32_t EnableInter_4x4;           // inter 4x4 mode allowed
  int32_t EnableInter_PCM;           // I_PCM in inter pictures allowed
  int32_t DeblockMode;               // disable_deblocking_filter_idc: 0 filter on, 1 off
  int32_t AlphaC0Offset;             // slice_alpha_c0_offset
  int32_t BetaOffset;                // slice_beta_offset
  int32_t AdaptiveStrength;          // adaptive deblocking strength
  int32_t UseScalingMatrix;          // use custom scaling lists
  int32_t UseOffsetsMatrix;          // use a rounding-offset matrix file
  char ScalingMatrixFile[kParamTextSize];      // scaling-list text file name
  char OffsetsMatrixFile[kParamTextSize];      // rounding-offset text file name
  int32_t ScalingListFlags[8];       // one flag word per scaling list from the public record
  uint8_t ScalingLists[224];         // six 4x4 and two 8x8 scaling lists from the public record
  int32_t RDOMode;                   // rate-distortion mode decision 0..3 (0 off; the conversion gives 1 with and 3 without the fast form)
  int32_t FastIntraDecision;         // fast intra decision
  int32_t FastInterDecision;         // fast inter decision
  int32_t FastMRME;                  // fast multi-reference motion search
  int32_t FastSBME;                  // fast sub-block motion search
  int32_t HadamardTransform;         // Hadamard-based distortion
  int32_t QuantOptimization;         // quantisation rounding optimisation (2 = position-dependent)
  int32_t GrainOptimization;         // film-grain optimisation
  int32_t FGOStrength;               // film-grain optimisation strength
  int32_t Lambda;                    // mode-decision lambda factor (percent)
  int32_t VUIFlags;                  // VUI elements to signal (bit mask)
  int32_t SAR_IDC;                   // aspect_ratio_idc request; 300 = automatic
  int32_t PAR_Width;                 // display aspect ratio, horizontal (-1 = none)
  int32_t PAR_Height;                // display aspect ratio, vertical
  int32_t SAR_Width;                 // sample aspect ratio, horizontal (-1 = none)
  int32_t SAR_Height;                // sample aspect ratio, vertical
  int32_t TimeScale;                 // clock of NumUnitsInTick, ticks per second
  int32_t NumUnitsInTick;            // ticks per frame
  int32_t FixedFrameRate;            // VUI fixed_frame_rate_flag
  int32_t TickDoubling;              // VUI tick-doubling flag
  int32_t VideoFormat;               // VUI video_format
  int32_t VideoFullRange;            // VUI video_full_range_flag
  int32_t DenoiseStrengthY;          // luma denoising strength
  int32_t DenoiseStrengthC;          // chroma denoising strength
  int32_t BlackLevel;                // black clip level
  int32_t AuxFormatIdc;              // auxiliary (alpha) picture format; -1 = none
  int32_t BitDepthAux;               // bit depth of the auxiliary picture
  int32_t AlphaIncrFlag;             // alpha_incr_flag
  int32_t AlphaOpaqueValue;          // alpha_opaque_value
  int32_t AlphaTransparentValue;     // alpha_transparent_value
  uint64_t internal_word;            // used by the engine internally; no key
  int32_t AnnexB;                    // start codes before NAL units
  int32_t WriteAUD;                  // access unit delimiters
  int32_t WriteEOS;                  // end-of-sequence unit at the end
  int32_t WriteTS;                   // time-code SEI
  int32_t WriteSingleSEI;            // all SEI messages of an access unit in one NAL unit
  int32_t WriteSPS;                  // SPS repetition switch
  int32_t WritePPS;                  // PPS repetition switch
  int32_t Log2MaxPOC;                // log2_max_pic_order_cnt_lsb
  int32_t Log2MaxFrameNum;           // log2_max_frame_num
  int32_t PocType;                   // pic_order_cnt_type 0 or 2
  int32_t PicOrderPresent;           // PPS pic_order_present_flag
  int32_t StreamType;                // stream type 0..3
  int32_t FrameMBsMode;              // 1 = frame_mbs_only_flag 0 also for progressive coding
  int32_t SeiMessages;               // SeiMessageMask of the SEI messages to write
  int32_t PicNumOffset;              // time-stamp offset in fields without pulldown
  int32_t TimestampFieldOffset;      // time-stamp offset in fields under the pulldown
  int32_t VideoPulldown;             // pulldown pattern (public video_pulldown_flag)
  int32_t VideoType;                 // target format type (public video_type)
  int32_t AvcIntraFormat;            // AVC-Intra format index 0..9
  int32_t DropFrameTimecode;         // drop-frame time codes
  char internal_text[256];           // used by the engine internally; no key
  int32_t CpuOpt;                    // CPU level for the kernel dispatch
  int32_t NumThreads;                // slice workers; 0 = processor count
  int32_t LiveMode;                  // live (low-delay) mode
  int32_t Buffering;                 // lookahead depth in seconds
  int32_t EncodingBuffering;         // part of Buffering used while encoding
  int32_t CalcQuality;               // measure PSNR
  int32_t PrintProgress;             // print progress (the conversion sets 0)
  int32_t PreciseTimeMeasurement;    // high-resolution timer for the statistics
  int32_t PictureThread;             // 1 = picture worker thread, 0 = pictures on the caller thread
  int32_t BitRateScale;              // HRD bit_rate_scale; 0 = derive
  int32_t CpbSizeScale;              // HRD cpb_size_scale; 0 = derive
  int32_t AIRMode;                   // adaptive intra refresh 0..3
  int32_t ConstrainedIntraPred;      // PPS constrained_intra_pred_flag
  int32_t PerformanceFixed;          // non-zero stops the engine speed/quality operation
  int32_t PerformanceLevel;          // level 0..15 for the engine speed/quality operation
  int32_t MaxSliceBits;              // largest slice NAL unit in bits; 0 = none; no key
  uint8_t reserved_tail[1352];           // keeps the record at its fixed size
};

// Frame words: width and height of the pictures, two words carried along, the colour space.
struct FrameInfo {
  uint32_t Width;
  uint32_t Height;
  uint32_t Reserved[2];  // never interpreted; the second is compared by the staged update
  uint32_t ColorSpace;
};

inline constexpr size_t kEncoderParamsSize = 5568;
static_assert(sizeof(EncoderParams) == kEncoderParamsSize, "EncoderParams has a fixed size");
static_assert(sizeof(FrameInfo) == 20, "FrameInfo is five words");

// Fills `p` and `f` with the engine defaults that apply before a conversion of public settings.
// PerformanceFixed and PerformanceLevel keep their values; the HRD scales are cleared. The
// context is not used. Returns 0, or -2 when p or f is null.
int32_t set_default_params(void* context, EncoderParams* p, FrameInfo* f);
