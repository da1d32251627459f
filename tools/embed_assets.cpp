// Turns the web client's build directory into the program's asset table source.
//   embed_assets --input DIR --output FILE.cpp --function NAME [--require PATH]...

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "asset_build.hpp"

namespace {

// Returns 1 so that main can report a problem and exit with a failure status in one statement.
int fail(const std::string& message) {
  std::fprintf(stderr, "embed_assets: %s\n", message.c_str());
  return 1;
}

}  // namespace

// Everything that can be rejected, from arguments to required paths, is checked before the output
// is touched, so a failed build leaves the previous table in place.
int main(int argc, char** argv) {
  std::string input;
  std::string output;
  std::string function;
  std::vector<std::string> required;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Every option takes a value, so this check comes before the name is looked at: a lone
    // "--help" reports a missing value, not an unknown option.
    if (i + 1 >= argc) return fail("missing value for " + arg);
    std::string value = argv[++i];
    if (arg == "--input") {
      input = value;
    } else if (arg == "--output") {
      output = value;
    } else if (arg == "--function") {
      function = value;
    } else if (arg == "--require") {
      required.push_back(value);
    } else {
      return fail("unknown option " + arg);
    }
  }
  if (input.empty() || output.empty() || function.empty()) {
    return fail("usage: embed_assets --input DIR --output FILE.cpp --function NAME [--require PATH]...");
  }
  auto entries = orbelune::tools::build_entries(input);
  if (!entries) return fail(entries.error());
  for (const auto& path : required) {
    bool found = false;
    // The match is exact and entry paths start with "/", so "--require /index.html" can match
    // where "--require index.html" cannot.
    for (const auto& entry : *entries) found = found || entry.path == path;
    if (!found) return fail("the build directory has no " + path);
  }
  std::string source = orbelune::tools::table_source(*entries, function);
  // An unchanged table keeps its time stamp, so nothing downstream recompiles.
  {
    std::ifstream old(output, std::ios::binary);
    // On a first build there is no old table to open, and the comparison is skipped.
    if (old) {
      std::string current((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
      if (current == source) return 0;
    }
  }
  std::string temporary = output + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << source;
    // A failed open or write leaves the stream in a failed state, so this one test covers them
    // too.
    if (!out.flush()) return fail("cannot write " + temporary);
  }
  // The block above has closed the temporary file by now, so the rename moves a fully written
  // table into place.
  if (std::rename(temporary.c_str(), output.c_str()) != 0) return fail("cannot replace " + output);
  std::size_t stored = 0;
  std::size_t size = 0;
  for (const auto& entry : *entries) {
    stored += entry.stored.size();
    size += entry.size;
  }
  std::printf("embed_assets: %zu entries, %zu bytes stored, %zu decompressed\n", entries->size(), stored, size);
  return 0;
}
