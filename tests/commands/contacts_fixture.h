// The identity and account commands' fixture with the contact, grant and
// contact-string commands, their two services and an empty network state.
#pragma once

#include <string>

#include "src/commands/contacts/contacts_commands.h"
#include "src/commands/network/contact_string_commands.h"
#include "src/commands/network/network_state.h"
#include "src/commands/permissions/permissions_commands.h"
#include "src/services/contacts_service.h"
#include "src/services/permissions_service.h"
#include "tests/commands/identity_accounts_fixture.h"
#include "tests/services/test_peer.h"

namespace ostrel::commands::test {

using services::test::TestPeer;

// Extends the identity and account fixture so that contact, grant and contact-string commands can
// run against the same database and identity. The constructor registers the commands and stores
// the services they look up, and the helpers build argument texts from a generated peer or return
// the error of a failing call. The request here creates the identity that the granting tests need
// first.
inline constexpr const char* kCreate = R"({"request":{"displayName":"Alice","passphrase":"pw1"}})";

class ContactsPermissionsCommandsTest : public IdentityAccountsFixture {
 protected:
  ContactsPermissionsCommandsTest() {
    register_contacts_commands(table_);
    register_permissions_commands(table_);
    register_contact_string_commands(table_);
    state_.manage(std::make_shared<services::ContactsService>(db_, identity_), {"contactsService"});
    state_.manage(std::make_shared<services::PermissionsService>(db_, identity_), {"permissionsService"});
    // Holds no network handle, so commands that need the network answer NETWORK_NOT_INITIALIZED.
    state_.manage(std::make_shared<NetworkState>(ioc_.get_executor()), {"networkState", "network"});
  }
  // The keys go in as JSON arrays of byte values, not as Base64 text as in a contact string.
  static std::string add_args(const TestPeer& p, const std::string& name) {
    Json j = {{"peerId", p.peer_id}, {"publicKey", p.public_key}, {"x25519Public", p.x25519_public},
              {"displayName", name}};
    return j.dump();
  }
  std::string peer_arg(const TestPeer& p) { return Json{{"peerId", p.peer_id}}.dump(); }
  // Returns the whole error value: an object with code and details from a command's body, or a
  // plain string when the arguments were refused.
  Json error_of(std::string_view name, std::string_view args) {
    auto r = call(name, args);
    EXPECT_FALSE(r.ok) << name << " " << args;
    return r.value;
  }
};

}  // namespace ostrel::commands::test
