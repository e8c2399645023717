// The records the credential store keeps: the device's installation and the secret of one pull
// operation, their shape checks and their stored JSON forms.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "credentialstore/time_text.h"
#include "uuid/uuid.h"

namespace credentialstore {

// The device's registration with the service. Stored as compact JSON with the keys, in this
// order and always present: device_id, installation_id, user_id, credential.
struct Installation {
  uuid::UUID device_id;
  uuid::UUID installation_id;
  uuid::UUID user_id;
  std::string credential;  // "ic_" and 43 characters of A-Z a-z 0-9 - _

  friend bool operator==(const Installation&, const Installation&) = default;
};

// The secret of one pull operation under way. Stored as compact JSON with the keys, in this
// order: operation_id, raw_token, workspace_identity, expires_at.
struct PullOperationSecret {
  std::string operation_id;        // "op_" and 22 characters of A-Z a-z 0-9 _ -
  std::string raw_token;           // 32 bytes as 43 characters of unpadded URL-safe base64
  std::string workspace_identity;  // 64 characters of 0-9 a-f
  Time expires_at{};               // the zero value (the clock's epoch) counts as unset

  friend bool operator==(const PullOperationSecret&, const PullOperationSecret&) = default;
};

bool ValidCredential(std::string_view credential);
// Device id and user id set and a valid credential; the installation id is not examined here.
bool ValidInstallation(const Installation& installation);
bool ValidOperationID(std::string_view operation_id);
bool ValidPullOperation(const PullOperationSecret& secret);

base::Result<std::string> EncodeInstallation(const Installation& installation);
// Reads a stored installation; keys other than the four are ignored. kErrInvalid when the text
// is not such a record (the shape is not checked here).
base::Result<Installation> DecodeInstallation(std::string_view blob);

base::Result<std::string> EncodePullOperation(const PullOperationSecret& secret);
base::Result<PullOperationSecret> DecodePullOperation(std::string_view blob);

}  // namespace credentialstore
