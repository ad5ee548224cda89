// The reference page of the topology file's fields.
#pragma once

#include "topology/docs/doc.h"

namespace zuvak::config {

// The page "Config": its introduction and the records of Config, Global, DSSOption, CMOption,
// CMServer, serverFlag, DBServer and SSHOption, in this order.
encoder::FileDoc GetConfigDoc();

}  // namespace zuvak::config
