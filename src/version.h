/*
 * Program version and display name, fixed when the program is built.
 */
#pragma once

inline constexpr const char* kVersion = "1.1.0";
inline constexpr const char* kProductName = "Quillmesh";
