#pragma once
// Each area of commands adds its entries to the table from its own file.
#include <vector>

#include "router/command.hpp"

namespace kestrum {

void add_materials_commands(std::vector<Command>& table);    // glass, coatings
void add_analysis_commands(std::vector<Command>& table);     // geometric analyses
void add_diffraction_commands(std::vector<Command>& table);  // wavefront, PSF, MTF
void add_optim_commands(std::vector<Command>& table);        // optimisation
void add_tolerance_commands(std::vector<Command>& table);    // tolerancing
void add_file_commands(std::vector<Command>& table);         // read_file, write_file, write_bytes
void add_update_commands(std::vector<Command>& table);       // update checker

}  // namespace kestrum
