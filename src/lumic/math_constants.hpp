/*
 * Supplies 2π as one compile-time double shared by its includers.
 */
#pragma once
#include <numbers>

namespace lumic {

inline constexpr double kTwoPi = 2.0 * std::numbers::pi;

}  // namespace lumic
