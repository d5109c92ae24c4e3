// The one failure of the surface tools: a triangle that names a vertex (or
// remap entry) that does not exist. Derived from std::out_of_range so the
// Python layer raises it as IndexError.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/types.hpp"

namespace tessara::utils {

class IndexError : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

// "triangle 3: index 7 out of range for 5 vertices" (`what` names the list;
// `where` prefixes the triangle, e.g. "solid 0, face 2, ").
[[noreturn]] void throw_index_error(std::size_t triangle, std::size_t index, std::size_t length,
                                    const char* what, const std::string& where = {});

// Throws for the first triangle with an index >= limit.
void check_triangle_indices(const std::vector<Tri>& triangles, std::size_t limit,
                            const char* what, const std::string& where = {});

}  // namespace tessara::utils
