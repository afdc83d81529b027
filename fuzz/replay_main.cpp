// Replay driver: runs every file named on the command line (directories are
// read file by file, in name order) through LLVMFuzzerTestOneInput, without
// libFuzzer. Linked with a fuzz target it turns the seed corpus and every
// regression input into an ordinary test that any compiler can build and
// ctest can run, under the sanitizers or not.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool run_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  // Copy into a buffer of exactly the file's size, so that AddressSanitizer
  // catches a read one past the end of the input.
  std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
  std::fprintf(stderr, "running %s (%zu bytes)\n", path.c_str(), input.size());
  static const std::uint8_t no_bytes = 0;
  LLVMFuzzerTestOneInput(input.empty() ? &no_bytes : input.data(), input.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE_OR_DIRECTORY...\n", argv[0]);
    return 2;
  }
  std::size_t ran = 0;
  for (int a = 1; a < argc; ++a) {
    const fs::path root(argv[a]);
    std::vector<fs::path> files;
    if (fs::is_directory(root)) {
      for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(root);
    }
    for (const fs::path& file : files) {
      if (!run_file(file)) return 1;
      ++ran;
    }
  }
  if (ran == 0) {
    std::fprintf(stderr, "no input files found\n");
    return 1;
  }
  std::fprintf(stderr, "%zu inputs ran without a finding\n", ran);
  return 0;
}
