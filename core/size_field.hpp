// Target edge length and surface metric sampled on a regular UV grid.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace tessara {

struct SizeField {
    std::size_t nu = 0;
    std::size_t nv = 0;
    double u_min = 0.0;
    double u_max = 0.0;
    double v_min = 0.0;
    double v_max = 0.0;
    std::vector<double> target_h;
    std::vector<double> metric_e;
    std::vector<double> metric_f;
    std::vector<double> metric_g;
    // Carried along with the field; nothing here reads them.
    std::optional<std::vector<double>> target_h1;
    std::optional<std::vector<double>> target_h2;
    std::optional<std::vector<double>> curvature_angle;

    // Bilinear interpolation of one grid list, clamped to the box. A grid
    // that cannot be read (nu or nv zero, fewer than nu * nv entries) gives
    // NaN instead of reading out of bounds; `validate` rejects such fields
    // up front where a caller wants an error.
    double interp(const std::vector<double>& values, double u, double v) const;

    // Throws MesherError::InvalidInput when a grid that is interpolated holds
    // fewer than nu * nv entries or nu or nv is zero.
    void validate() const;

    // The field every "adaptive" face without one gets: identity metric and
    // target 1 over the unit square.
    static SizeField unit_default();
};

}  // namespace tessara
