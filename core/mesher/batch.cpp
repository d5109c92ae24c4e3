/*
 * Runs the batch scheduler with the face driver as the per-face mesher; results come back in input
 * order.
 */
#include "core/mesher/batch.hpp"

#include "core/mesher/face.hpp"

namespace tessara::mesher::batch {

std::vector<FaceOutput> mesh_faces_parallel(const std::vector<FaceInput>& faces) {
    // With fewer than two faces, this meshes on the calling thread without creating the pool.
    return mesh_faces_parallel_with(faces, face::mesh_face);
}

}  // namespace tessara::mesher::batch
