#pragma once

// Puts a new program file in place of the running one without a moment in which the file is
// missing or half written: the content goes to a file beside it, is synced, takes the old
// file's permission bits and is renamed over it; then the directory is synced.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace orbelune::updater {

// Refuses, with a text that says why and what to do, when the file or its directory cannot
// be written by this user; then nothing is written. A failure half-way leaves the old file
// and no temporary file behind.
std::expected<void, std::string> replace_program_file(const std::filesystem::path& target,
                                                      std::span<const std::uint8_t> content);

}  // namespace orbelune::updater
