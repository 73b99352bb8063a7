#include "router/command_areas.hpp"

namespace kestrum {

void add_file_commands(std::vector<Command>& table) { (void)table; }

}  // namespace kestrum
