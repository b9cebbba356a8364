// Writes the in-band dial tones a SIP call plays when digits are sent as
// audio (sounds/dtmf/dtmf-0.wav ... dtmf-star.wav, dtmf-pound.wav): 16-bit
// mono PCM at 8000 Hz, one tone pair each, so a fresh program folder can
// dial in band without files from elsewhere.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/globalaudioconversion.h"

namespace {

// Long enough for any receiver's digit detector, short enough that a zone
// code of several digits stays quick.
constexpr int kToneMs = 200;

void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xFFFF));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

bool WriteTone(const std::filesystem::path& file, char digit) {
  const std::vector<uint8_t> tone = GenerateDTMFTone(digit, kToneMs);
  std::string data;
  for (const uint8_t b : tone) Put16(data, static_cast<uint16_t>(static_cast<int16_t>((b - 127) * 256)));
  std::string wav = "RIFF";
  Put32(wav, static_cast<uint32_t>(36 + data.size()));
  wav += "WAVEfmt ";
  Put32(wav, 16);
  Put16(wav, 1);      // PCM
  Put16(wav, 1);      // mono
  Put32(wav, 8000);   // samples per second
  Put32(wav, 16000);  // bytes per second
  Put16(wav, 2);      // block size
  Put16(wav, 16);     // bits per sample
  wav += "data";
  Put32(wav, static_cast<uint32_t>(data.size()));
  wav += data;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(wav.data(), static_cast<std::streamsize>(wav.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dtmftones FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const struct {
    char digit;
    const char* name;
  } tones[] = {{'0', "0"}, {'1', "1"}, {'2', "2"}, {'3', "3"}, {'4', "4"}, {'5', "5"},    {'6', "6"},
               {'7', "7"}, {'8', "8"}, {'9', "9"}, {'*', "star"}, {'#', "pound"}};
  for (const auto& t : tones) {
    const std::filesystem::path file = folder / ("dtmf-" + std::string(t.name) + ".wav");
    if (!WriteTone(file, t.digit)) {
      std::fprintf(stderr, "dtmftones: cannot write %s\n", file.c_str());
      return 1;
    }
  }
  return 0;
}
