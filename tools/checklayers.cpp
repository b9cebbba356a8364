// Checks the layering of src/: every folder is a layer with a DEPS file that
// lists, one "+name" a line, the other folders its files may include. A file
// that includes "other/x.h" from a folder its DEPS does not name breaks the
// build with the file, the line, the include and the rule.
//
//   checklayers SRC_DIR [STAMP_FILE]
//
// Exit code 0 when every include keeps to its folder's rules (the stamp file
// is then written, so the build runs the check again only when a source or a
// rule changes), 1 when one does not, 2 when the tree cannot be read.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct TRules {
  fs::path file;
  std::vector<std::string> allowed;  // other folders, or single headers of them
};

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool ReadRules(const fs::path& folder, TRules& rules, std::string& error) {
  rules.file = folder / "DEPS";
  std::ifstream in(rules.file);
  if (!in) {
    error = rules.file.string() + ": missing; every folder of src/ names what it may include";
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] != '+' || line.size() == 1) {
      error = rules.file.string() + ":" + std::to_string(number) + ": a rule is \"+folder\" or \"+folder/header.h\"";
      return false;
    }
    rules.allowed.push_back(line.substr(1));
  }
  return true;
}

bool Allows(const TRules& rules, const std::string& include) {
  return std::any_of(rules.allowed.begin(), rules.allowed.end(), [&](const std::string& rule) {
    return include == rule || include.rfind(rule + "/", 0) == 0;
  });
}

std::string RuleText(const std::string& layer, const TRules& rules) {
  std::string text = layer + " may include " + layer + "/";
  for (const std::string& r : rules.allowed) text += ", " + r + (r.find('/') == std::string::npos ? "/" : "");
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: checklayers SRC_DIR [STAMP_FILE]\n";
    return 2;
  }
  const fs::path src = argv[1];
  std::error_code ec;
  if (!fs::is_directory(src, ec)) {
    std::cerr << "checklayers: " << src.string() << " is not a folder\n";
    return 2;
  }

  std::vector<fs::path> layers;
  for (const auto& entry : fs::directory_iterator(src))
    if (entry.is_directory()) layers.push_back(entry.path());
  std::sort(layers.begin(), layers.end());

  // Only includes of the form "folder/..." whose folder is a layer of src/;
  // system and library headers use <...> or have no layer folder.
  const std::regex includeLine(R"(^\s*#\s*include\s*"([^"/]+)/([^"]*)\")");
  int broken = 0;
  for (const fs::path& folder : layers) {
    const std::string layer = folder.filename().string();
    TRules rules;
    std::string error;
    if (!ReadRules(folder, rules, error)) {
      std::cerr << error << "\n";
      ++broken;
      continue;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      const std::string ext = entry.path().extension().string();
      if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp" || ext == ".cc" || ext == ".hpp"))
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      std::ifstream in(file);
      std::string line;
      int number = 0;
      while (std::getline(in, line)) {
        ++number;
        std::smatch m;
        if (!std::regex_search(line, m, includeLine)) continue;
        const std::string target = m[1].str();
        if (target == layer || !fs::is_directory(src / target)) continue;
        const std::string include = target + "/" + m[2].str();
        if (Allows(rules, include)) continue;
        std::cerr << file.string() << ":" << number << ": error: #include \"" << include << "\" breaks the rule in "
                  << rules.file.string() << " (" << RuleText(layer, rules) << ")\n";
        ++broken;
      }
    }
  }
  if (broken) {
    std::cerr << "checklayers: " << broken << " include(s) against the layer rules\n";
    return 1;
  }
  if (argc > 2) std::ofstream(argv[2]) << "ok\n";
  return 0;
}
