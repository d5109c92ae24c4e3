// Last-resort mending of triangles under 20 degrees in a size field's metric.
#pragma once

#include "core/cdt/types.hpp"
#include "core/size_field.hpp"

namespace tessara::cdt::refine {

// Moves the interior vertices of every triangle whose smallest angle in the
// field's metric is under 20 degrees to where the worst angle of the
// triangles around the vertex is largest (a compass search in the metric at
// the vertex). A move is kept only when it raises that worst angle, keeps
// every triangle around the vertex counter-clockwise and takes no edge of
// the vertex further out of the band [0.3, 1.4] h than it was. Vertices on
// the mesh boundary stay. Returns the number of moves kept.
std::size_t mend_metric_angles(CDTOutput& mesh, const SizeField& field);

}  // namespace tessara::cdt::refine
