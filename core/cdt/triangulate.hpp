// The face triangulation pipeline: build, (refine, smooth), export, flips,
// (split, collapse), sanitise. Which optional passes run follows from the
// input's target length, minimum angle and size field. With a size field
// whose mean metric stretches u against v, the whole pipeline runs with u
// scaled by a power of two (exact both ways) so that the engine's Delaunay
// triangles are well shaped on the surface.
#pragma once

#include "core/cdt/types.hpp"

namespace tessara::cdt {

// Throws MesherError::invalid_input for wires the triangulation cannot hold
// (see CDT::build); fewer than three input points give no triangles.
CDTOutput triangulate(const CDTInput& input);

}  // namespace tessara::cdt
