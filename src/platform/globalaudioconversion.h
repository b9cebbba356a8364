// Small, stateless pieces of signal handling shared by the audio senders:
// payload formats, G.711 coding, the page gain, DTMF tones for the local
// monitor and the text messages of STech LED signs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Payload coding of a stream. The ordinals are stored and compared as
// numbers by the senders, so the order is fixed.
enum class TPCMAudioFormat : int32_t {
  g711u = 0,
  g711a = 1,
  g722 = 2,
  pcmanetd = 3,  // 16-bit linear PCM with the payload types 81..84
  pcmmp3 = 4,
  pcmbarix = 5,
};

// Codec of a Polycom group-paging channel (ordinals fixed, as above).
enum class TPolycomAudioFormat : int32_t {
  pafg711u = 0,
  pafg7222 = 1,
  pafg726qi = 2,
};

// One STech sign message. `displaylife` travels with the record but is not
// part of the bytes sent to the sign.
struct TSTechMessage {
  int32_t color = 0;
  int32_t font = 0;
  int32_t speed = 0;
  uint8_t inmode = 0;
  uint8_t outmode = 0;
  int32_t pause = 0;
  std::string text;  // UTF-8
  int32_t displaylife = 0;
  bool wordwrap = false;
};

// The byte that encodes digital silence in a payload of this format:
// 0xFF for u-law, 0xD5 for A-law (0xFF would be a small negative level
// there, not silence), 0 for the linear PCM formats.
uint8_t SilenceByte(TPCMAudioFormat format);

// G.711, one sample. The u-law encoder clips the magnitude at 32635 and
// never yields 0x00 (the zero trap maps it to 0x02).
uint8_t ULawEncodeSample(int16_t sample);
int16_t ULawDecodeSample(uint8_t code);
uint8_t ALawEncodeSample(int16_t sample);
int16_t ALawDecodeSample(uint8_t code);

// One little-endian integer PCM sample of `bytes` (1..4) bytes as a float in
// [-1, 1): 8-bit samples are unsigned (as in WAV files), wider ones signed.
// 0 for any other width.
float PCMSampleToFloat(const uint8_t* p, int bytes);

// Buffers of 16-bit little-endian samples (the WAV and capture layout).
// `byteCount` / 2 samples are encoded (an odd last byte is ignored); each
// sample is multiplied by `gain` and saturated to the 16-bit range before it
// is encoded. The result holds one byte per sample.
std::vector<uint8_t> EncodeULawBuffer(const void* samples, size_t byteCount, double gain);
std::vector<uint8_t> EncodeALawBuffer(const void* samples, size_t byteCount, double gain);
std::vector<uint8_t> PCMStreamToULaw(const std::vector<uint8_t>& pcm);
std::vector<uint8_t> PCMStreamToALaw(const std::vector<uint8_t>& pcm);

// Page amplification of a SIP extension: factor tan((gain + 79) / 100), the
// gain limited to the dialog's range -50..50 and the result saturated.
inline constexpr int kMinPageGain = -50;
inline constexpr int kMaxPageGain = 50;
int16_t ApplyGainToSample(int16_t sample, int gain);

// `ms` milliseconds of the DTMF pair of `digit` (0-9, '*', '#') as 8-bit
// unsigned samples at 8000 Hz centred on 127. '-' and any character without
// a pair give silence (127) of the same length.
std::vector<uint8_t> GenerateDTMFTone(char digit, int ms);

// The bytes of one sign message in Windows-1252. With `withTextAndModes`
// the message carries the record's in/out modes and its text (with "<0xHH>"
// escapes turned into single bytes); without, modes "0" and one blank.
std::string BuildSTechMessage(const TSTechMessage& msg, bool withTextAndModes);
