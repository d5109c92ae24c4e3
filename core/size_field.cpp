/*
 * Reads target size and metric from row-major grids over a UV box. A query is mapped to fractional
 * grid coordinates, clamped to the box, and blended bilinearly from the four surrounding samples.
 * `validate` rejects short grids up front, while `interp` returns NaN for them.
 */
#include "size_field.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "error.hpp"

namespace tessara {

double SizeField::interp(const std::vector<double>& values, double u, double v) const {
    // The division tests size < nu * nv without forming a product that could wrap, and it bounds
    // every index read below.
    if (nu == 0 || nv == 0 || values.size() / nu < nv) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double umax_i = static_cast<double>(nu - 1);
    const double vmax_i = static_cast<double>(nv - 1);
    // Maps u_min to 0 and u_max to nu - 1; e.g. nu = 3 over [0, 1] with u = 0.75 gives fu = 1.5, i
    // = 1, i1 = 2, tu = 0.5.
    double fu = (u - u_min) / (u_max - u_min) * umax_i;
    double fv = (v - v_min) / (v_max - v_min) * vmax_i;
    // Written as comparisons so that NaN passes through unclamped.
    if (fu < 0.0) fu = 0.0;
    if (fu > umax_i) fu = umax_i;
    if (fv < 0.0) fv = 0.0;
    if (fv > vmax_i) fv = vmax_i;
    // NaN loads cell 0, but tu or tv stays NaN, so the result is NaN.
    const std::size_t i = std::isnan(fu) ? 0 : static_cast<std::size_t>(fu);
    const std::size_t j = std::isnan(fv) ? 0 : static_cast<std::size_t>(fv);
    // At the upper edge i is already the last column; i1 is held there and tu is 0, so nothing
    // past the grid is read.
    const std::size_t i1 = std::min(i + 1, nu - 1);
    const std::size_t j1 = std::min(j + 1, nv - 1);
    const double tu = fu - static_cast<double>(i);
    const double tv = fv - static_cast<double>(j);
    const double c00 = values[j * nu + i];
    const double c10 = values[j * nu + i1];
    const double c01 = values[j1 * nu + i];
    const double c11 = values[j1 * nu + i1];
    return ((1.0 - tu) * (1.0 - tv) * c00 + tu * (1.0 - tv) * c10) + (1.0 - tu) * tv * c01 +
           tu * tv * c11;
}

void SizeField::validate() const {
    if (nu == 0 || nv == 0) {
        throw MesherError::invalid_input("size field needs nu >= 1 and nv >= 1, got nu = " +
                                         std::to_string(nu) + ", nv = " + std::to_string(nv));
    }
    const auto check = [&](const std::vector<double>& g, const char* name) {
        if (g.size() / nu < nv) {
            throw MesherError::invalid_input(std::string("size field ") + name + " has " +
                                             std::to_string(g.size()) + " entries, expected " +
                                             std::to_string(nu) + " * " + std::to_string(nv));
        }
    };
    check(target_h, "target_h");
    check(metric_e, "metric_e");
    check(metric_f, "metric_f");
    check(metric_g, "metric_g");
}

// All four corners are equal, so interp returns these values at any (u, v).
SizeField SizeField::unit_default() {
    SizeField f;
    f.nu = 2;
    f.nv = 2;
    f.u_min = 0.0;
    f.u_max = 1.0;
    f.v_min = 0.0;
    f.v_max = 1.0;
    f.target_h = {1, 1, 1, 1};
    f.metric_e = {1, 1, 1, 1};
    f.metric_f = {0, 0, 0, 0};
    f.metric_g = {1, 1, 1, 1};
    return f;
}

}  // namespace tessara
