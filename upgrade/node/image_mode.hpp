#pragma once
// The tool's hidden modes inside an image: upgrade the suite packages of a Provisioner image
// (--upgrade-image) or of a Cloner image (--upgrade-cloner-image) from within it.
#include "front/state.hpp"

namespace kt::upgrade {

// Upgrades the Provisioner image `state.image_name` from within; returns when done.
void upgrade_image(const ImageState& state);

// Upgrades the Cloner image `state.image_name` from within; returns when done.
void upgrade_cloner_image(const ImageState& state);

}  // namespace kt::upgrade
