#pragma once

// Accessors of the tables shared by every backend user; none takes the user lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "storage/types.h"
#include "util/result.h"

namespace velquon::storage {

// Known computers. Most recently seen first.
util::Result<std::vector<KnownComputerRecord>> ListKnownComputers();
// A NotFound error when no row has the name.
util::Result<KnownComputerRecord> GetKnownComputer(const std::string& computerName);
// Rows that saves of computers seen (a registration needs no login) may fill the table with. A
// computer new to a full table takes the place of the one seen longest ago that is neither bound
// to a room nor imported, with a warning; when every row is bound or imported it is not recorded.
inline constexpr std::size_t kMaxKnownComputers = 4096;

// Takes over the address from any other name, then upserts (an existing row keeps its imported
// flag), within kMaxKnownComputers.
util::Status SaveKnownComputer(const KnownComputerRecord& computer);
// The same, deferred: joined with other saves into one transaction on the background writer
// (see SetBackgroundWriter), before any later use of the database.
void SaveKnownComputerLater(const KnownComputerRecord& computer);
util::Status SaveImportedComputer(const std::string& computerName, const std::string& ip, int64_t lastSeen);
// The computer's bindings stay.
util::Status DeleteKnownComputer(const std::string& computerName);
// The computer and both its bindings, in one transaction; the first error is returned.
util::Status DeleteKnownComputerWithBindings(const std::string& computerName);
// Computers without a binding (of either type, or of the given type) to a non-empty room.
util::Result<int64_t> DeleteUnboundComputers();
util::Result<int64_t> DeleteUnboundComputersByType(const std::string& type);
// Keeps, per non-empty address, only the row with the largest rowid.
util::Result<int64_t> CleanupDuplicateIPs();
// Every binding and every computer, in one transaction; the count is the computers deleted.
util::Result<int64_t> DeleteAllKnownComputers();
// Address to computer name, for every row with an address.
util::Result<std::map<std::string, std::string>> GetAllKnownComputerIPs();
// Address to room number through the bindings of the type.
util::Result<std::map<std::string, std::string>> GetIPToRoomMapping(const std::string& type);

// Computer bindings.
util::Result<std::map<std::string, std::string>> ListComputerBindings(const std::string& type);
// The same, shared and read again only after one of the writers below (or a change of database)
// ran: the file has no other writer.
using BindingsPtr = std::shared_ptr<const std::map<std::string, std::string>>;
util::Result<BindingsPtr> ComputerBindings(const std::string& type);
// An empty room number removes the binding.
util::Status SaveComputerBinding(const std::string& computerName, const std::string& type,
                                 const std::string& roomNo);
// Replaces every binding of the type; pairs with an empty room number are skipped.
util::Status SaveAllComputerBindings(const std::string& type,
                                     const std::map<std::string, std::string>& bindings);
// Renames the room in the "ac" and then the "light" bindings, in one transaction.
util::Status RenameBindingsRoomNo(const std::string& oldRoomNo, const std::string& newRoomNo);
util::Result<int64_t> UpdateComputerBindingsRoomNo(const std::string& type, const std::string& oldRoomNo,
                                                   const std::string& newRoomNo);

// Remembered login. GetGlobalCredential answers an empty value for an absent key and for every
// failure other than a missing database.
util::Status SaveGlobalCredential(const std::string& key, const std::string& value);
util::Result<std::string> GetGlobalCredential(const std::string& key);
util::Status DeleteGlobalCredential(const std::string& key);

// Installation-wide settings, readable before any user is selected. NotFound when unset.
util::Status SaveGlobalSetting(const std::string& key, const std::string& value);
util::Result<std::string> GetGlobalSetting(const std::string& key);

// Sub-control accounts.
util::Status CreateSubControlAccount(const SubControlAccountRecord& account);
// Writes display name and enabled flag only.
util::Status UpdateSubControlAccount(const SubControlAccountRecord& account);
util::Status UpdateSubControlAccountPassword(const std::string& id, const std::string& passwordHash);
// Records a login now from the address.
util::Status UpdateSubControlAccountLogin(const std::string& id, const std::string& ip);
// The account with its room and group permissions, in one transaction.
util::Status DeleteSubControlAccount(const std::string& id);
// NotFound errors when there is no such account.
util::Result<SubControlAccountRecord> GetSubControlAccount(const std::string& id);
util::Result<SubControlAccountRecord> GetSubControlAccountByUsername(const std::string& username);
// Newest first.
util::Result<std::vector<SubControlAccountRecord>> ListSubControlAccounts();

// Sub-control permissions. The setters replace every entry of one kind.
util::Status SetSubControlRoomPermissions(const std::string& accountID, const std::string& roomType,
                                          const std::vector<std::string>& roomNos);
util::Result<std::vector<std::string>> GetSubControlRoomPermissions(const std::string& accountID,
                                                                    const std::string& roomType);
util::Status SetSubControlGroupPermissions(const std::string& accountID, const std::string& groupType,
                                           const std::vector<std::string>& groupIDs);
util::Result<std::vector<std::string>> GetSubControlGroupPermissions(const std::string& accountID,
                                                                     const std::string& groupType);
util::Result<SubControlPermissions> GetSubControlAllPermissions(const std::string& accountID);
// All four kinds in one transaction: either every kind is replaced or none is.
util::Status SetSubControlAllPermissions(const std::string& accountID,
                                         const SubControlPermissions& permissions);

}  // namespace velquon::storage
