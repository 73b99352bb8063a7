#include "router/command_areas.hpp"

namespace kestrum {

void add_materials_commands(std::vector<Command>& table) { (void)table; }

}  // namespace kestrum
