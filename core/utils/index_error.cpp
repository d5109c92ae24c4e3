/*
 * Builds the IndexError message text and scans a triangle list for the first corner at or beyond a
 * limit, reporting that triangle's position, the bad index and the list length.
 */
#include "core/utils/index_error.hpp"

namespace tessara::utils {

void throw_index_error(std::size_t triangle, std::size_t index, std::size_t length,
                       const char* what, const std::string& where) {
    throw IndexError(where + "triangle " + std::to_string(triangle) + ": index " +
                     std::to_string(index) + " out of range for " + std::to_string(length) +
                     " " + what);
}

void check_triangle_indices(const std::vector<Tri>& triangles, std::size_t limit,
                            const char* what, const std::string& where) {
    // Triangles and corners are scanned in order, so the error names the lowest bad triangle
    // position and its first bad corner.
    for (std::size_t t = 0; t < triangles.size(); ++t) {
        for (std::size_t idx : triangles[t]) {
            if (idx >= limit) throw_index_error(t, idx, limit, what, where);
        }
    }
}

}  // namespace tessara::utils
