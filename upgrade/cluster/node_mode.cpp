/*
 * In this build, node upgrade mode only ends the run through `jquit`, with a client-error saying
 * it is unavailable.
 */
#include "cluster/node_mode.hpp"

#include "front/events.hpp"

namespace kt::upgrade {

void upgrade_client(const ClientState& state) {
  jquit(state, "Node upgrade mode (--upgrade-client) is not available in this build",
        Stage::ClientError);
}

}  // namespace kt::upgrade
