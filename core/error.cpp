/*
 * Builds the display text of each MesherError by prefixing its message with a phrase for its kind,
 * keeping the bare message for message(). It also formats numbers and element-count estimates for
 * messages, with format_count capping and flooring before handing off to format_number.
 */
#include "error.hpp"

#include <charconv>
#include <algorithm>
#include <cmath>

namespace tessara {

namespace {

const char* prefix(MesherError::Kind kind) {
    switch (kind) {
        case MesherError::Kind::InvalidInput: return "invalid input: ";
        case MesherError::Kind::DegenerateGeometry: return "degenerate geometry: ";
        case MesherError::Kind::MeshingFailed: return "meshing failed: ";
    }
    // Reached only for a value outside the three enumerators.
    return "";
}

}  // namespace

MesherError::MesherError(Kind kind, std::string message)
    : std::runtime_error(prefix(kind) + message), kind_(kind), message_(std::move(message)) {}

std::string format_number(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    // Fixed notation without a precision gives the shortest round-trip digits;
    // the largest doubles need ~310 characters, denormals ~330.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

std::string format_count(double estimate) {
    // The negated comparison also catches NaN, which compares false with everything; below the
    // cap, -3.7 floors via max to "0" and 12.9 to "12".
    if (!(estimate < 1e18)) return "more than 1000000000000000000";
    return format_number(std::floor(std::max(estimate, 0.0)));
}

}  // namespace tessara
