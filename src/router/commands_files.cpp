#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "files/file_commands.hpp"
#include "router/args.hpp"
#include "router/command_areas.hpp"

namespace kestrum {
namespace {

// The largest read_file answer: the file's text as the JSON writer escapes it
// (256 MiB, the file limit: a file with nothing to escape always fits).
constexpr std::uint64_t kMaxReadAnswerBytes = kMaxReadFileBytes;

// The length of `text` inside the quotes of the JSON writer's string: quote,
// backslash and \b \f \n \r \t take two characters, other control bytes
// six (\u0001), everything else (UTF-8 included) one.
std::uint64_t escaped_text_size(std::string_view text) {
  std::uint64_t size = text.size();
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\' || byte == '\b' || byte == '\f' || byte == '\n' || byte == '\r' ||
        byte == '\t') {
      size += 1;
    } else if (byte < 0x20) {
      size += 5;
    }
  }
  return size;
}

Reply answer_nothing_or(const std::optional<FileError>& error) {
  if (error) return reject(error->message);
  return resolve(Json(nullptr));
}

Reply run_read_file(const RequestArgs& args, CommandContext&) {
  const ArgReader reader(args, "read_file");
  const std::string path = reader.text("path");
  // The page names the largest file it takes (a design file): a larger one
  // is refused on its size instead of being read and sent whole.
  const std::uint64_t max_bytes = reader.optional_unsigned("maxBytes").value_or(kMaxReadFileBytes);
  auto result = read_file(path, max_bytes);
  if (auto* error = std::get_if<FileError>(&result)) return reject(error->message);
  std::string& text = std::get<std::string>(result);
  // Counted before the answer is built: escaping may grow the text sixfold.
  if (const std::uint64_t size = escaped_text_size(text); size > kMaxReadAnswerBytes) {
    return reject("file too large to answer: its text takes " + std::to_string(size) +
                  " bytes escaped as JSON, the limit is " + std::to_string(kMaxReadAnswerBytes) + " bytes");
  }
  return resolve(Json(std::move(text)));
}

// Answers the full path written.
Reply run_write_file(const RequestArgs& args, CommandContext&) {
  const ArgReader reader(args, "write_file");
  const std::string path = reader.text("path");
  const std::string content = reader.text("content");
  if (const std::optional<FileError> error = write_file(path, content)) return reject(error->message);
  return resolve(Json(absolute_path(path)));
}

Reply run_write_bytes(const RequestArgs& args, CommandContext&) {
  const ArgReader reader(args, "write_bytes");
  const std::string path = reader.text("path");
  const std::vector<std::uint8_t> data = reader.bytes("data");
  return answer_nothing_or(write_bytes(path, data));
}

}  // namespace

void add_file_commands(std::vector<Command>& table) {
  table.push_back({.name = "read_file", .runs = Runs::file_thread, .handler = run_read_file});
  table.push_back(
      {.name = "write_file", .runs = Runs::file_thread, .handler = run_write_file, .always_completes = true});
  table.push_back({.name = "write_bytes",
                   .runs = Runs::file_thread,
                   .handler = run_write_bytes,
                   .body = BodyForm::byte_data,
                   .always_completes = true});
}

}  // namespace kestrum
