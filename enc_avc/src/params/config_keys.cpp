/*
 * Connects the text keys of the configuration file to the memory they set. cfg_build_key_table
 * fills rows that pair a key with the address of a field in the caller's records and the kind of
 * value stored there; cfg_find_key turns a key into a row number by way of cfg_equal_nocase. The
 * table holds addresses and no values, so a store through a row changes the caller's record at
 * once, and the records must stay in place as long as the table is used.
 */
#include "params/config_keys.h"


// The records are only pointed at, not read, so they may be filled before or after this call.
// Build the table again when a record moves.
void cfg_build_key_table(ConfigKeyTable* table, EncoderParams* p, FrameInfo* f, ConfigFileNames* n) {
  if (table == nullptr) return;
  if (p == nullptr || f == nullptr || n == nullptr) {
    // Only row 0 is written; the other rows keep what they held. A reader that stops at the first
    // null name, as cfg_find_key does, sees an empty table.
    table->rows[0] = ConfigKey{nullptr, nullptr, 0};
    return;
  }
  // The field pointer is untyped, so the compiler cannot check that the kind fits the member: text
  // arrays need kConfigText, 32-bit numbers kConfigNumber. A new key needs a row here and
  // kConfigKeyCount raised by one. With a row too many the array does not compile; with a row too
  // few the spare row is zeroed and ends the table as well. StatFileName and StatFile are separate
  // keys, bound to different records.
  const ConfigKey rows[kConfigKeyCount + 1] = {
      {"SourceFileName", n->SourceFileName, kConfigText},
      {"TargetFileName", n->TargetFileName, kConfigText},
      {"ReconstFileName", n->ReconstFileName, kConfigText},
      {"ConfigFileName", n->ConfigFileName, kConfigText},
      {"StatFileName", n->StatFileName, kConfigText},
      {"StartFrame", &n->StartFrame, kConfigNumber},
      {"FramesCount", &n->FramesCount, kConfigNumber},
      {"Width", &f->Width, kConfigNumber},
      {"Height", &f->Height, kConfigNumber},
      {"ColorSpace", &f->ColorSpace, kConfigNumber},
      {"VideoType", &p->VideoType, kConfigNumber},
      {"Profile", &p->Profile, kConfigNumber},
      {"Level", &p->Level, kConfigNumber},
      {"ChromaFormat", &p->ChromaFormat, kConfigNumber},
      {"EntropyMode", &p->EntropyMode, kConfigNumber},
      {"TransformType", &p->TransformType, kConfigNumber},
      {"LosslessCompression", &p->LosslessCompression, kConfigNumber},
      {"BitDepthLuma", &p->BitDepthLuma, kConfigNumber},
      {"BitDepthChroma", &p->BitDepthChroma, kConfigNumber},
      {"InterlaceMode", &p->InterlaceMode, kConfigNumber},
      {"TopFieldFirst", &p->TopFieldFirst, kConfigNumber},
      {"SliceMode", &p->SliceMode, kConfigNumber},
      {"SliceArgument", &p->SliceArgument, kConfigNumber},
      {"MaxIntraPeriod", &p->MaxIntraPeriod, kConfigNumber},
      {"MinIntraPeriod", &p->MinIntraPeriod, kConfigNumber},
      {"BFramesCount", &p->BFramesCount, kConfigNumber},
      {"BFramesReference", &p->BFramesReference, kConfigNumber},
      {"PyramidCoding", &p->PyramidCoding, kConfigNumber},
      {"EnableSCD", &p->EnableSCD, kConfigNumber},
      {"AdaptiveB", &p->AdaptiveB, kConfigNumber},
      {"IDRPeriod", &p->IDRPeriod, kConfigNumber},
      {"RCMode", &p->RCMode, kConfigNumber},
      {"QuantI", &p->QuantI, kConfigNumber},
      {"QuantP", &p->QuantP, kConfigNumber},
      {"QuantB", &p->QuantB, kConfigNumber},
      {"QuantMin", &p->QuantMin, kConfigNumber},
      {"QuantMax", &p->QuantMax, kConfigNumber},
      {"CbOffset", &p->CbOffset, kConfigNumber},
      {"CrOffset", &p->CrOffset, kConfigNumber},
      {"AvgBitrate", &p->AvgBitrate, kConfigNumber},
      {"UseNalHRD", &p->UseNalHRD, kConfigNumber},
      {"UseVclHRD", &p->UseVclHRD, kConfigNumber},
      {"HssRate", &p->HssRate, kConfigNumber},
      {"CpbSize", &p->CpbSize, kConfigNumber},
      {"CpbFullness", &p->CpbFullness, kConfigNumber},
      {"CpbFullnessTarget", &p->CpbFullnessTarget, kConfigNumber},
      {"CpbFullnessUnits", &p->CpbFullnessUnits, kConfigNumber},
      {"CpbRemovalDelay", &p->CpbRemovalDelay, kConfigNumber},
      {"MaskingStrengthLuma", &p->MaskingStrengthLuma, kConfigNumber},
      {"MaskingStrengthContr", &p->MaskingStrengthContr, kConfigNumber},
      {"MaskingStrengthCplx", &p->MaskingStrengthCplx, kConfigNumber},
      {"StatFile", p->StatFile, kConfigText},
      {"Pass", &p->Pass, kConfigNumber},
      {"EnableME", &p->EnableME, kConfigNumber},
      {"SubPelMode", &p->SubPelMode, kConfigNumber},
      {"SubBlockMode", &p->SubBlockMode, kConfigNumber},
      {"WeightedPred", &p->WeightedPred, kConfigNumber},
      {"WeightedBiPred", &p->WeightedBiPred, kConfigNumber},
      {"NumRefFrames", &p->NumRefFrames, kConfigNumber},
      {"SearchRange", &p->SearchRange, kConfigNumber},
      {"OutOfPicMVs", &p->OutOfPicMVs, kConfigNumber},
      {"ConstrainedME", &p->ConstrainedME, kConfigNumber},
      {"EnableIntra_16x16", &p->EnableIntra_16x16, kConfigNumber},
      {"EnableIntra_8x8", &p->EnableIntra_8x8, kConfigNumber},
      {"EnableIntra_4x4", &p->EnableIntra_4x4, kConfigNumber},
      {"EnableIntra_PCM", &p->EnableIntra_PCM, kConfigNumber},
      {"EnableInter_16x16", &p->EnableInter_16x16, kConfigNumber},
      {"EnableInter_8x8", &p->EnableInter_8x8, kConfigNumber},
      {"EnableInter_4x4", &p->EnableInter_4x4, kConfigNumber},
      {"EnableInter_PCM", &p->EnableInter_PCM, kConfigNumber},
      {"DeblockMode", &p->DeblockMode, kConfigNumber},
      {"AlphaC0Offset", &p->AlphaC0Offset, kConfigNumber},
      {"BetaOffset", &p->BetaOffset, kConfigNumber},
      {"AdaptiveStrength", &p->AdaptiveStrength, kConfigNumber},
      {"UseScalingMatrix", &p->UseScalingMatrix, kConfigNumber},
      {"ScalingMatrixFile", p->ScalingMatrixFile, kConfigText},
      {"UseOffsetsMatrix", &p->UseOffsetsMatrix, kConfigNumber},
      {"OffsetsMatrixFile", p->OffsetsMatrixFile, kConfigText},
      {"RDOMode", &p->RDOMode, kConfigNumber},
      {"HadamardTransform", &p->HadamardTransform, kConfigNumber},
      {"FastIntraDecision", &p->FastIntraDecision, kConfigNumber},
      {"FastInterDecision", &p->FastInterDecision, kConfigNumber},
      {"FastMRME", &p->FastMRME, kConfigNumber},
      {"FastSBME", &p->FastSBME, kConfigNumber},
      {"QuantOptimization", &p->QuantOptimization, kConfigNumber},
      {"GrainOptimization", &p->GrainOptimization, kConfigNumber},
      {"FGOStrength", &p->FGOStrength, kConfigNumber},
      {"Lambda", &p->Lambda, kConfigNumber},
      {"DenoiseStrengthY", &p->DenoiseStrengthY, kConfigNumber},
      {"DenoiseStrengthC", &p->DenoiseStrengthC, kConfigNumber},
      {"BlackLevel", &p->BlackLevel, kConfigNumber},
      {"VUIFlags", &p->VUIFlags, kConfigNumber},
      {"SAR_IDC", &p->SAR_IDC, kConfigNumber},
      {"SAR_Width", &p->SAR_Width, kConfigNumber},
      {"SAR_Height", &p->SAR_Height, kConfigNumber},
      {"PAR_Width", &p->PAR_Width, kConfigNumber},
      {"PAR_Height", &p->PAR_Height, kConfigNumber},
      {"TimeScale", &p->TimeScale, kConfigNumber},
      {"NumUnitsInTick", &p->NumUnitsInTick, kConfigNumber},
      {"AuxFormatIdc", &p->AuxFormatIdc, kConfigNumber},
      {"BitDepthAux", &p->BitDepthAux, kConfigNumber},
      {"AlphaIncrFlag", &p->AlphaIncrFlag, kConfigNumber},
      {"AlphaOpaqueValue", &p->AlphaOpaqueValue, kConfigNumber},
      {"AlphaTransparentValue", &p->AlphaTransparentValue, kConfigNumber},
      {"StreamType", &p->StreamType, kConfigNumber},
      {"AnnexB", &p->AnnexB, kConfigNumber},
      {"WriteAUD", &p->WriteAUD, kConfigNumber},
      {"WriteEOS", &p->WriteEOS, kConfigNumber},
      {"WriteTS", &p->WriteTS, kConfigNumber},
      {"WriteSingleSEI", &p->WriteSingleSEI, kConfigNumber},
      {"WriteSPS", &p->WriteSPS, kConfigNumber},
      {"WritePPS", &p->WritePPS, kConfigNumber},
      {"Log2MaxPOC", &p->Log2MaxPOC, kConfigNumber},
      {"Log2MaxFrameNum", &p->Log2MaxFrameNum, kConfigNumber},
      {"FrameMBsMode", &p->FrameMBsMode, kConfigNumber},
      {"PicNumOffset", &p->PicNumOffset, kConfigNumber},
      {"AIRMode", &p->AIRMode, kConfigNumber},
      {"CpuOpt", &p->CpuOpt, kConfigNumber},
      {"NumThreads", &p->NumThreads, kConfigNumber},
      {"LiveMode", &p->LiveMode, kConfigNumber},
      {"Buffering", &p->Buffering, kConfigNumber},
      {"CalcQuality", &p->CalcQuality, kConfigNumber},
      {"PrintProgress", &p->PrintProgress, kConfigNumber},
      {"PreciseTimeMeasurement", &p->PreciseTimeMeasurement, kConfigNumber},
      {nullptr, nullptr, 0},
  };
  // The bound is inclusive so that the ending row, index 124, is copied too. Without it a reader
  // that looks only for the null name could run past the array.
  for (int i = 0; i <= kConfigKeyCount; ++i) table->rows[i] = rows[i];
}

// Two empty texts are equal, but a null pointer equals nothing, not even another null.
bool cfg_equal_nocase(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return false;
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a);
    unsigned char cb = static_cast<unsigned char>(*b);
    // Letters move up by 32, so 'W' (87) becomes 'w' (119). Other bytes stay as they are: '[' and
    // '{' are also 32 apart but remain different.
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca + ('a' - 'A'));
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb + ('a' - 'A'));
    // Tested before the end of text, so the loop stops at the terminator of the shorter text and
    // reads no further. StatFile against StatFileName: eight characters match, then 0 against 'n'
    // gives false.
    if (ca != cb) return false;
    // Both bytes are equal here, so a zero in one is the end of both.
    if (ca == 0) return true;
  }
}

// Searches from row 0 and returns the first match, so the later of two rows with the same key
// would never be found.
int cfg_find_key(const char* name, const ConfigKeyTable* table) {
  if (name == nullptr || table == nullptr) return -1;
  // The count keeps the search within rows 0 to 123; the null test ends it earlier in an empty
  // table, before any name is compared.
  for (int i = 0; i < kConfigKeyCount && table->rows[i].name != nullptr; ++i)
    if (cfg_equal_nocase(table->rows[i].name, name)) return i;
  return -1;
}
