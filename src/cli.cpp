#include "cli.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "util/error.h"

namespace moxel {

namespace {

constexpr std::string_view kVersionText = "moxel 0.0.1\n";

int report(const Error& error) {
  std::string text = "Error: " + format_error_report(error) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 1;
}

}  // namespace

int run_main(int argc, char** argv) {
  const std::string_view sub = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  if (sub.empty() || sub == "version") {
    std::fwrite(kVersionText.data(), 1, kVersionText.size(), stdout);
    return 0;
  }
  return report(Error("unknown subcommand: " + std::string(sub)));
}

}  // namespace moxel
