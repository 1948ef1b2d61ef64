#pragma once
// The Download Play host's saved record: `DlpServer` field by field in the
// compact encoding, the writer and reader exact mirrors. The child's bytes
// are not saved; a loaded server reads them again when a guest needs them.
#include "orvane_core/services/dlp_state.h"
#include "orvane_core/state/encoding.h"

namespace orvane_core::state {

void write_dlp_server(Encoder& encoder, const services::DlpServer& server);
Encoded<services::DlpServer> read_dlp_server(Decoder& decoder);

void write_dlp_guest(Encoder& encoder, const services::DlpGuest& guest);
Encoded<services::DlpGuest> read_dlp_guest(Decoder& decoder);
void write_dlp_child(Encoder& encoder, const services::DlpChild& child);
Encoded<services::DlpChild> read_dlp_child(Decoder& decoder);

}  // namespace orvane_core::state
