// The credential store's errors. Callers test for them by identity anywhere in the chain of
// causes: kErrNotFound means the record does not exist (for the installation: the device is not
// logged in), kErrInvalid that a stored record or an argument has the wrong shape.
#pragma once

#include "base/error.h"

namespace credentialstore {

inline constexpr base::Sentinel kErrNotFound{"credential_not_found", "credential not found"};
inline constexpr base::Sentinel kErrInvalid{"credential_invalid", "invalid credential record"};
// Reserved for systems without any store; the stores built here never return it, callers still
// test for it.
inline constexpr base::Sentinel kErrUnsupported{"credential_store_unsupported",
                                                "operating system credential store is unsupported"};

// The store this user's records were put in (the desktop's Secret Service) does not answer in
// this session; another store is not used in its place.
inline constexpr base::Sentinel kErrStoreUnavailable{"credential_store_unavailable",
                                                     "the credential store of this user does not answer"};
// Causes of kErrStoreUnavailable (which every such error also is) that no retry in this session
// mends: a person has to act first.
// This user's records are in the Secret Service, and this process reaches none: it has no session
// bus (none named, and none at the user's place), or no Secret Service answers on it.
inline constexpr base::Sentinel kErrStoreUnreachable{
    "credential_store_unreachable", "the Secret Service keeping this user's records is not reachable from this process"};
// This user's records are in the Secret Service, which answers but keeps its keyring locked: no
// prompt can unlock it in this session (a remote shell, say).
inline constexpr base::Sentinel kErrStoreLocked{"credential_store_locked",
                                                "the keyring keeping this user's records is locked"};

}  // namespace credentialstore
