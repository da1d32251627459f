// The updater as the program runs it, without the windows: checks the endpoint, downloads,
// verifies and installs over its own file, then relaunches that file. Run from a copy; the
// updater's tests judge what it prints and what it leaves behind.
//   updater_probe --endpoint URL --key SETTING --ca-file PEM --version CURRENT

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/relaunch.hpp"
#include "updater/updater.hpp"

int main(int argc, char** argv) {
  const auto& self = orbelune::platform::own_executable();
  orbelune::updater::UpdaterConfig config;
  config.executable = self;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    std::string value = argv[i + 1];
    if (name == "--endpoint") config.endpoints.push_back(value);
    if (name == "--key") config.public_key = value;
    if (name == "--ca-file") config.https.ca_file = value;
    if (name == "--version")
      config.current_version = orbelune::config::SemanticVersion::parse(value).value_or(config.current_version);
  }
  orbelune::updater::Updater updater(config);
  auto update = updater.check();
  if (!update) {
    std::printf("check failed: %s\n", update.error().c_str());
    return 3;
  }
  if (!*update) {
    std::printf("no update\n");
    return 0;
  }
  std::printf("update %s\n", (*update)->manifest.version.to_string().c_str());
  std::uint64_t received = 0;
  orbelune::updater::DownloadProgress progress;
  progress.started = [](std::optional<std::uint64_t> length) {
    std::printf("started %lld\n", length ? static_cast<long long>(*length) : -1LL);
  };
  progress.progress = [&](std::uint64_t n) { received += n; };
  progress.finished = [&] { std::printf("finished %llu\n", static_cast<unsigned long long>(received)); };
  if (auto installed = updater.download_and_install(**update, progress); !installed) {
    std::printf("refused: %s\n", installed.error().c_str());
    return 4;
  }
  std::printf("installed\n");
  std::fflush(stdout);
  if (auto started = orbelune::platform::relaunch_program(self, {self.string(), "relaunched"}); !started) {
    std::printf("relaunch failed: %s\n", started.error().c_str());
    return 5;
  }
  return 0;
}
