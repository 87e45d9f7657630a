/*
 * Both image modes only call jquit with a not-available message and Stage::ImageError.
 */
#include "images/images.hpp"

#include "front/events.hpp"

namespace kt::upgrade {

void upgrade_image(const ImageState& state) {
  jquit(state, "Provisioner image mode (--upgrade-image) is not available in this build",
        Stage::ImageError);
}

void upgrade_cloner_image(const ImageState& state) {
  jquit(state, "Cloner image mode (--upgrade-cloner-image) is not available in this build",
        Stage::ImageError);
}

}  // namespace kt::upgrade
