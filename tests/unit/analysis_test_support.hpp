#pragma once
// Helpers of the analysis command tests: designs as JSON surface lists and
// commands run through the router.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "lumic/bundle.hpp"
#include "lumic/catalog.hpp"
#include "router/command.hpp"

namespace kestrum::testing {

inline constexpr double kDeg = lumic::kDegToRad;

// Runs a command through the router; fails the test on a rejection.
inline Json run(const char* name, const Json& args) {
  const Command* command = find_command(name);
  if (command == nullptr) {
    ADD_FAILURE() << "no command " << name;
    return Json();
  }
  NullEventSink sink;
  RunControl control;
  CommandContext context{sink, control};
  const Reply reply = run_command(*command, args, context);
  EXPECT_TRUE(reply.ok) << name << ": " << reply.text;
  return reply.ok ? Json::parse(reply.text) : Json();
}

// The rejection text of a command, empty when it resolved.
inline std::string rejection(const char* name, const Json& args) {
  NullEventSink sink;
  RunControl control;
  CommandContext context{sink, control};
  const Reply reply = run_command(*find_command(name), args, context);
  return reply.ok ? std::string() : reply.text;
}

// One JSON surface; radius none means flat.
inline Json surface(std::optional<double> radius, double thick, const std::string& glass, double sd,
                    bool stop = false, bool image = false) {
  Json s = Json::object();
  if (radius) s["radius"] = *radius;
  s["thick"] = thick;
  s["glass"] = glass;
  s["sd"] = sd;
  if (stop) s["isSto"] = true;
  if (image) s["isImg"] = true;
  return s;
}

inline Json image_plane(double sd = 50.0) {
  return surface(std::nullopt, 0.0, "", sd, false, true);
}

// A dispersion-free glass of index n under a name unique to the caller (the
// registry is process-wide and never cleared).
inline std::string constant_glass(const std::string& name, double n) {
  lumic::register_custom_glass(name, lumic::SellmeierCoeffs{n * n - 1.0, 0, 0, 0, 1, 1});
  return name;
}

// The Cooke triplet sample design (built-in glasses N-SK16 and F2), stop sd 5.
inline Json cooke_triplet() {
  return Json::array({
      surface(22.01359, 3.25896, "N-SK16", 7.5),
      surface(-435.76044, 6.00755, "", 7.5),
      surface(-22.21328, 0.99997, "F2", 5.5),
      surface(20.29192, 4.75041, "", 5.0, true),
      surface(79.6836, 2.95208, "N-SK16", 5.5),
      surface(-18.39533, 42.20778, "", 8.0),
      image_plane(22.0),
  });
}

// A parabolic mirror (focus 50 mm) with its stop on the mirror; image at `image_gap`.
inline Json parabolic_mirror(double stop_sd, double image_gap = -50.0) {
  Json mirror = surface(-100.0, image_gap, "MIRROR", stop_sd, true);
  mirror["type"] = "Conic";
  mirror["k"] = -1.0;
  return Json::array({mirror, image_plane(10.0)});
}

inline Json spherical_mirror(double stop_sd, double image_gap = -50.0) {
  return Json::array({surface(-100.0, image_gap, "MIRROR", stop_sd, true), image_plane(10.0)});
}

// `args` for an object at `distance` before the first surface, with its
// numerical aperture.
inline Json with_object(Json args, double distance, double na) {
  args["fieldType"] = "object_height";
  args["objectDist"] = distance;
  args["objectNa"] = na;
  return args;
}

inline Json distortion(const Json& surfaces, double max_field, std::uint64_t n,
                       std::optional<std::array<double, 2>> object = std::nullopt,
                       double wavelength = 0.55) {
  Json args = {{"surfaces", surfaces},
               {"maxField", max_field},
               {"wavelength", wavelength},
               {"nPoints", n}};
  if (object) args = with_object(args, (*object)[0], (*object)[1]);
  return run("distortion_curve", args);
}

}  // namespace kestrum::testing
