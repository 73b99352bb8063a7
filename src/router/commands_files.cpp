#include <string>
#include <variant>

#include "files/file_commands.hpp"
#include "router/args.hpp"
#include "router/command_areas.hpp"

namespace kestrum {
namespace {

Reply answer_nothing_or(const std::optional<FileError>& error) {
  if (error) return reject(error->message);
  return resolve(Json(nullptr));
}

Reply run_read_file(const RequestArgs& args, CommandContext&) {
  const ArgReader reader(args, "read_file");
  const std::string path = reader.text("path");
  auto result = read_file(path);
  if (auto* error = std::get_if<FileError>(&result)) return reject(error->message);
  return resolve(Json(std::move(std::get<std::string>(result))));
}

Reply run_write_file(const RequestArgs& args, CommandContext&) {
  const ArgReader reader(args, "write_file");
  const std::string path = reader.text("path");
  const std::string content = reader.text("content");
  return answer_nothing_or(write_file(path, content));
}

Reply run_write_bytes(const RequestArgs& args, CommandContext&) {
  const ArgReader reader(args, "write_bytes");
  const std::string path = reader.text("path");
  const std::vector<std::uint8_t> data = reader.bytes("data");
  return answer_nothing_or(write_bytes(path, data));
}

}  // namespace

void add_file_commands(std::vector<Command>& table) {
  table.push_back({"read_file", Runs::main_thread, run_read_file});
  table.push_back({"write_file", Runs::main_thread, run_write_file});
  table.push_back({"write_bytes", Runs::main_thread, run_write_bytes});
}

}  // namespace kestrum
