// Which era of the protocol a server speaks, decided once per connection: the
// stateless revision's discovery is tried first, then the handshake of the
// older revisions. The rules that tell the eras apart are in protocol_era.h;
// this room runs the exchange.
#pragma once
#include "extensions/mcp_protocol.h"

// Finds the server's era and, for the handshake era, shakes hands; the
// connection then speaks that era until it ends, and holds the server's
// capabilities. `remote`: the server is reached over HTTP and always answers.
McpStatus agree_on_revision(McpConnection& connection, bool remote);
