// The object cache behind the object API: one per process (g_p11ObjectList). It gives every
// PKCS#11 object of every slot a 64-bit handle, loads a slot's objects from the key's object
// store when they are first searched for, repairs what the stored form leaves out, runs the one
// object search of the process, and creates and deletes objects.
//
// Handles: (slot << 16) | entry number for an object stored on a key (the same at every load of
// that key while the entry holds the same object, whatever was changed of it), with the handle
// generation of the entry above bit 32 (KavroTokenStore.h: the key's arrival, 0 for the first key
// the process meets in the slot, and how often the entry's object went as this process saw it:
// deleted here, or found gone or replaced by another object on the key, told by the stamp written
// with it), so that a handle of an earlier key in the slot, or of an object deleted by another
// process since, never names an object of the key there now; 0x80000000 | n for an object held
// only in this process (n counts from 1, never reused). A cached object whose handle is no longer
// its entry's is unknown (0xE0110052) and listed by no search; a change or deletion checks the
// handle against the object the key holds, over the connection that makes it, and an object
// found changed there is read again under its handle. Once a read of this process found the
// slot's store changed by another process, the next search reads every kind again.
//
// Keys: every cached object, and a login made through the object API, belongs to one arrival of
// one key (KavroProtocol.h), told apart by the daemon's arrival number at no key command. Each
// call on an object or a slot first compares the key in the slot now (the calling thread's
// binding, else the daemon's answer) with the one its objects came from: another key, or none,
// drops the slot's objects and login, so that their handles are unknown (0xE0110052) and a new
// key starts with a fresh load and no login. The key work of the call is then bound to that
// arrival: it fails as a lost connection (0x8010002E) rather than reach a key plugged in
// meanwhile.
//
// Threads: one recursive mutex guards the cache, its search and the event cursor; every change of
// the cache holds it whole. Work on a key runs without it, since the key may ask for its button
// (a private key's deletion; the check of the cached PIN before private objects are read or
// written): the loads, creations, attribute writes and deletions of one key are serialised among
// themselves by that key's store lock (one per slot), taken before the cache's and held across
// the key work, so that a drop of the cache never waits for a key and a slow key never holds up
// the work on another. The store lock is the token API's one per key (KavroTokenStore.h), which
// the PKCS#11 library's own stores and deletions hold too: no load reads the store between a
// deletion's check of the cache and its deletion on the key. A load discards what it read of a
// kind when the slot's cache of that kind was dropped meanwhile and reads again; a logout drops
// the private kind only. A node taken from the cache stays valid through its smart pointer when
// the cache drops it meanwhile.
// Failures are thrown (Kavro::CQVTException, KRW::CKrwException).
#ifndef KAVRO_P11_OBJECT_LIST_H
#define KAVRO_P11_OBJECT_LIST_H

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "KavroToken.h"
#include "KavroTokenStore.h"
#include "P11ObjectNode.h"
#include "P11Token.h"
#include "devcmd/KeyArrival.h"
#include "devcmd/OwnStoreWrites.h"
#include "krwbuffer.h"
#include "krwsmart.h"

namespace Kavro {

class CP11ObjectList {
 public:
  // Remove flags: the slot's session objects of a session; the slot's token objects of kinds.
  enum : std::uint32_t { REMOVE_SESSION = 0x10000, REMOVE_TOKEN = 0x20000 };

  CP11ObjectList();
  ~CP11ObjectList();
  CP11ObjectList(const CP11ObjectList&) = delete;
  CP11ObjectList& operator=(const CP11ObjectList&) = delete;

  // The process-wide lock (recursive): callers that combine several drops or reads hold it, never
  // around a load, creation, attribute write or deletion (their key's store lock comes first).
  std::recursive_mutex& Mutex() noexcept { return m_mutex; }

  // Creates an object from a template (token objects are stored on the key); its handle.
  void CreateObject(std::uint64_t slot, std::uint64_t session, const CK_ATTRIBUTE* tmpl,
                    std::uint64_t count, std::uint64_t* handle);
  // The cached node; 0xE0110052 for a handle the cache does not hold (or holds under a handle
  // that is no longer its entry's).
  CP11ObjectNodePtr GetObject(std::uint64_t handle);
  void GetObject(std::uint64_t handle, CP11ObjectNodePtr& node);
  // Whether the cache holds the handle.
  bool Holds(std::uint64_t handle);
  // Whether a stored object's handle is its entry's now (always true for other handles).
  bool Current(std::uint64_t handle);
  // Caches the node under its handle (replacing a node there) and returns the handle.
  std::uint64_t Add(CP11ObjectNode* node);
  void Remove(std::uint64_t handle);
  void RemoveAllObject();
  // Drops the slot's session objects made in session (REMOVE_SESSION; session 0: all of them),
  // else its token objects of the kinds in flags (REMOVE_TOKEN), else all its objects of those
  // kinds (kind 1 private, 2 public).
  void Remove(std::uint64_t slot, std::uint64_t session, std::uint32_t flags);
  // Deletes the object from the key (a token object; a private key with its key pair) and from
  // the cache. A stored object is deleted only while the key holds the record of the handle's
  // object, checked in the connection that deletes it (also for a handle the cache does not hold:
  // a stored object of the key in the slot now, see SetAttribute).
  void DeleteObject(std::uint64_t handle);
  // Refreshes the slot's objects (slot 0: of every slot): the next search reads every kind from
  // the key again, a load under way records nothing loaded; the session objects callers made go,
  // the stored objects stay cached under their handles until that load replaces them, and so do
  // the container-names objects the list made for their containers, which that load keeps under
  // their handles while a public key names the container.
  void CleanCache(std::uint64_t slot, std::uint32_t types);
  // Drops every cached object of the slot (slot 0: of every slot): another key, a store
  // initialised, a removed key. A load under way is discarded.
  void Forget(std::uint64_t slot);
  // Drops the slot's cached objects of the kinds (token and session objects), which the next
  // search reads again; the other kind stays cached and loaded (a logout drops the private kind).
  void DropKinds(std::uint64_t slot, std::uint32_t kinds);

  void GetObjectSize(std::uint64_t handle, std::uint64_t* size);
  std::uint64_t GetSlotID(std::uint64_t handle);
  // The node's PKCS#11 copy-out. flag ATTRIBUTES_FOR_CALLER (what the object API hands out)
  // withholds a sensitive object's secret values; ATTRIBUTES_WITH_SECRETS is the library's own
  // use of a key (cipher key values, software key blobs).
  enum : std::uint32_t { ATTRIBUTES_WITH_SECRETS = 0, ATTRIBUTES_FOR_CALLER = 1 };
  std::uint32_t GetAttribute(std::uint64_t handle, CK_ATTRIBUTE* tmpl, std::uint64_t count,
                             std::uint32_t flag);
  // Sets (or removes) the attributes; a token object's new stored form, made from what the key
  // holds now (the handle's record, or the handle names nothing: 0xE0110052), is written to the
  // key first, and the cached object stays as it was when that fails. CKA_CLASS cannot change
  // (0xE0110059). A handle of a stored object of the key in the slot now that the cache does not
  // hold (written by another layer of this process, or dropped) is changed all the same, and the
  // new form cached when the slot's objects of its kind are.
  void SetAttribute(std::uint64_t handle, const CK_ATTRIBUTE* tmpl, std::uint64_t count);
  // The new form (record, length bytes) of a stored object that a check or rewrite through its
  // handle found changed by another process: the cached object of the entry takes it under the
  // same handle, with the public value the key gave (not stored with it). Called under the slot's
  // store lock (kavrot::SetChangedObjectReader).
  void TakeChanged(std::uint64_t slot, std::uint64_t index, const unsigned char* record,
                   std::uint32_t length);
  void RemoveAttribute(std::uint64_t handle, const CK_ATTRIBUTE* tmpl, std::uint64_t count);
  // The stored form of a cached stored object for another copy of it in the process
  // (P11T_PARAM_STORED_FORM); its code.
  std::uint32_t StoredForm(P11T_STORED_FORM& form);

  // The object search: loads the kinds the slot permits and are not cached yet, then starts the
  // one search of the process (ending an earlier one).
  void FindObjectsInit(std::uint64_t slot, const CK_ATTRIBUTE* tmpl, std::uint64_t count);
  // Its first half: the load, the search left as it is. A load overtaken by a drop of what it
  // read, or by a logout, asks again which kinds the slot permits and reads again (a few times,
  // then it fails): it leaves the cache with every kind the slot permits now, as the key holds
  // them now (see Refresh).
  void FindLoad(std::uint64_t slot);
  // What every copy of the key's objects in the process answers by: the freshness rule of the
  // cache, asked before every search (FindLoad) and before every call on an object of the slot
  // (the PKCS#11 library's, through P11T_FIND_REFRESH_*). The daemon counts the writes of the
  // key's object directory, private area and public area (KAVROT_PARAM_STORE_WRITES, one
  // exchange on its control socket, no key connection); the counts are taken before each read of
  // the store and kept with what it read. A kind is read again once its file moved since (the
  // public kind also once the directory moved: a deletion writes the directory alone, and any read
  // takes the directory whole), and a kind never read is read: the same objects under their
  // handles with what another process changed, new ones added, those gone dropped (their handles
  // name nothing). Refresh reads again what of the kinds asked for (and of the public kind) is not
  // as the key holds it; nothing at all, and no key connection, while the counts have not moved
  // (but by this process's own writes that the cache took in: TakeOwnWrites).
  // The kinds asked for that the slot does not permit (private ones without a login) are left.
  void Refresh(std::uint64_t slot, std::uint32_t kinds);
  // The rule asked for a call of the object API on the object of handle, before it answers from
  // the cache: Refresh of a stored object's slot for its kind, unless the calling thread is in a
  // scope whose caller asks the rule itself (RefreshScope). Nothing for an object held in the
  // process only, or a handle the cache does not hold (the call refuses it).
  void RefreshFor(std::uint64_t handle);
  // Begins (true) or ends a scope of the calling thread (P11T_PARAM_REFRESH_SCOPE; scopes nest):
  // within it RefreshFor asks nothing.
  static void RefreshScope(bool begin) noexcept;
  // Its second half: the search over what the cache holds, once the slot's objects are as the
  // last load left them (P11T_E_NOT_INITIALIZED when a drop, not a logout or a refresh, came
  // after it). Its matches are taken at once: loads and drops while they are fetched change
  // nothing of them.
  void CachedFindInit(std::uint64_t slot, const CK_ATTRIBUTE* tmpl, std::uint64_t count);
  // The next matches, at most max of them.
  void FindObejcts(std::uint64_t* handles, std::uint64_t max, std::uint64_t* found);
  void FindObjectsFinal();
  void ObjectFindInit(std::uint64_t slot, const CK_ATTRIBUTE* tmpl, std::uint64_t count);
  void ObjectFindFinal();
  // Reads the slot's stored objects of the kinds in types into the cache. A read that finds
  // nothing loads the private kind all the same (the slot holds no private object). False when a
  // drop of those kinds overtook the read (nothing of it is kept), or a logout its private read.
  bool FindPrepare(std::uint64_t slot, std::uint32_t types);
  // The same, the private drops counted when the kinds read were asked (permittedDrops): a read
  // that finds no PIN after a logout since then is overtaken by it, not failed.
  // before: the store's writes counted before the read (none: not known, read again next time).
  bool FindPrepare(std::uint64_t slot, std::uint32_t types, std::uint64_t permittedDrops,
                   const KAVROT_STORE_WRITES* before = nullptr);
  // Replaces the slot's cached token objects of those kinds by the items of buffer
  // (_STOKEN_OBJECT_ITEM records), then repairs what the stored form leaves out. The items are
  // taken apart and the key asked for missing public values without the cache's lock.
  void Rebuild(std::uint64_t slot, const KRW::CBufferT<unsigned char>& buffer,
               std::uint32_t types);
  // The handles of the slot's objects that match, in the cache's order; 0xE0110004 when more
  // than max match.
  std::uint64_t Find(std::uint64_t slot, const CK_ATTRIBUTE* tmpl, std::uint64_t count,
                     std::uint64_t* handles, std::uint64_t max);

  std::uint32_t GetLoadedTypes(std::uint64_t slot);
  void SetLoadedTypes(std::uint64_t slot, std::uint32_t types);

  // The key in the slot of the handle's object checked (see Keys above): the arrival of the
  // object's key, to which the caller binds the call's key work; 0xE0110052 when the handle is
  // unknown, also once the key in its slot is another one or none.
  std::uint64_t CheckKeyOf(std::uint64_t handle);
  // The key in the slot checked (see Keys above): its arrival, to which the caller binds the
  // call's key work; 0x8010002E when the slot holds no key, the failure when the daemon cannot
  // be asked.
  std::uint64_t CheckKey(std::uint64_t slot);
  // The key of a stored object's handle checked, whether the cache holds the object or not: the
  // arrival of the key in its slot now, to which the caller binds the call's key work; 0xE0110052
  // (thrown for function) when the slot holds no key, or another key than the handle's, or the
  // handle is no longer its entry's.
  std::uint64_t CheckStoredHandle(std::uint64_t handle, const char* function);

  // The user's logins made through the object API (P11_TOKEN_Login), until its logout. A search
  // on such a slot reads the private objects even once the key's own verified state has ended (a
  // signature of any process ends it): the read verifies the PIN this process holds in the
  // daemon's cache again, and reads nothing private when it holds none.
  void SetLoggedIn(std::uint64_t slot, bool loggedIn);
  bool IsLoggedIn(std::uint64_t slot);

  void RecoverContainerNameObject(std::uint64_t slot);
  // The key's part (the export of a public value) runs without the cache's lock.
  void RecoverPublicKeyModulus(std::uint64_t slot);
  void RecoverPrivateKeyModulus(std::uint64_t slot);
  void RecoverCertificateLabel(std::uint64_t slot);
  // A key-pair generation stores the public key first and the private key last: the private
  // key's entry claims the key-pair slot and completes the pair. A stored public key whose
  // private key is not on the key, while the key still holds that very pair in its slot, is the
  // half a generation cut between the two writes left behind: it is deleted, as the generation
  // would have done, but only when the last read of the private objects took every one of them
  // apart and none names that key pair. Needs both kinds of the slot loaded; called under the
  // slot's store lock.
  void RemoveHalfKeyPairs(std::uint64_t slot);
  // After a load of every kind (and RemoveHalfKeyPairs): takes back the key-pair slots the store
  // marked in an arrival that has ended and the mask does not claim: left behind by an enrolment
  // a pulled key cut short. The objects stored for them so far go from the key and the cache,
  // and their key pairs are deleted on the key (X_ReclaimKeyPairs); nothing reaches the key when
  // there is none. Called under the slot's store lock.
  void ReclaimKeyPairs(std::uint64_t slot);
  // Bit (id - 1) for every key-pair id of the slot's cached private and public keys.
  std::uint32_t FindPairKeyUsed(std::uint64_t slot);

  std::uint64_t GenerateObjectHanlde(std::uint64_t slot, std::uint64_t index);

 private:
  typedef KRW::CMapToSmartPtr<std::uint64_t, CP11ObjectNode> ObjectMap;
  // The public values the key gave per key-pair id: the export's code and the value.
  typedef std::map<std::uint8_t, std::pair<std::uint32_t, KRW::CBufferT<unsigned char>>>
      PublicValues;
  // What the last read of a slot's private objects found: every private entry, whether one of
  // them could not be taken apart, the key-pair ids (bit id - 1) their objects name, and the
  // directory's key-pair slots.
  struct CPrivateRead {
    std::vector<std::uint32_t> entries;
    bool unreadable = false;
    std::uint32_t keyPairs = 0;
    kavrot::KeyPairSlotState slots;
  };
  // One read of a slot's store, taken apart without the cache's lock.
  struct CLoad {
    std::vector<std::pair<std::uint64_t, CP11ObjectNodePtr>> nodes;  // (entry, object)
    CPrivateRead privateRead;
    PublicValues values;
    // Whether privateRead.slots holds the directory's key-pair slots as the read found them.
    bool directoryRead = false;
  };

  // Every handle of the slot's objects that match, in the cache's order (no limit); those of a
  // class.
  std::vector<std::uint64_t> FindEvery(std::uint64_t slot, const CK_ATTRIBUTE* tmpl,
                                       std::uint64_t count);
  std::vector<std::uint64_t> FindClass(std::uint64_t slot, CK_ULONG objectClass);
  // Drops every node for which drop(handle, node) is true.
  template <typename Pred>
  void RemoveIf(Pred drop);
  // Whether a node is a container-names object the list made itself (session 0).
  static bool ContainerNames(const CP11ObjectNode& node);
  // After a load of the slot's public objects: the container-names objects a refresh kept go
  // unless a public key of the slot names their container (under the cache's lock).
  void KeepRefreshedNames(std::uint64_t slot);
  // The container-names object of a container, unless the slot has one.
  void AddContainerNames(std::uint64_t slot, const KRW::CBufferT<unsigned char>& container);
  // Leaves out of a load (buffer: what the read gave) the objects of key-pair slots marked and
  // not finished, in any arrival (LeftoverEntries): no listing shows a pair under way, nor one a
  // pulled key or a killed process cut short, also before a logged-in load takes it back
  // (ReclaimKeyPairs: an ended arrival's only) or when the take-back fails.
  void LeaveOutLeftovers(std::uint64_t slot, const KRW::CBufferT<unsigned char>& buffer,
                         CLoad& load);
  // Leaves out of a load the private keys whose key pair the key does not hold: those whose slot
  // the key answered empty when FetchPublicValues asked for the pair's public value. It asks for
  // every private key whose slot the directory neither claims nor marks (a pair taken back or
  // deleted, and its private key's removal cut short or refused, as an older store's failed
  // enrolment left it), or that has no public key of its pair beside it. No listing shows a
  // private key without its pair; a logged-in load takes it back (TakeBackUnpaired), and so does
  // the next generation or import in its slot.
  // The objects left out, by entry.
  std::vector<std::pair<std::uint64_t, CP11ObjectNodePtr>> LeaveOutUnpaired(std::uint64_t slot,
                                                                            CLoad& load);
  // After a load that read the private objects: the private keys LeaveOutUnpaired left out go
  // from the key (X_DeleteUnpairedPrivateKey: still that object, by its stamp, its slot unmarked
  // and empty on the key, checked over the connection that deletes it), so that the owner's next
  // logged-in listing removes what a cut or refused removal left. Called under the slot's store
  // lock.
  void TakeBackUnpaired(std::uint64_t slot,
                        const std::vector<std::pair<std::uint64_t, CP11ObjectNodePtr>>& unpaired);
  // Takes the items of buffer apart (objects that do not parse are left out and traced).
  CLoad Parse(std::uint64_t slot, const KRW::CBufferT<unsigned char>& buffer,
              std::uint32_t types);
  // Asks the key (without the cache's lock) for the public value of each key pair whose key
  // lacks it among the slot's objects once the load's objects replace the cached ones of types,
  // and of each pair whose private key's slot the directory neither claims nor marks, or that has
  // no public key of the pair beside it.
  void FetchPublicValues(std::uint64_t slot, std::uint32_t types, CLoad& load);
  // Puts the load's objects in the cache and repairs them (under the cache's lock).
  void Apply(std::uint64_t slot, CLoad& load, std::uint32_t types);
  // Sets the public value of the class's keys that lack it, from the pair's one public key or
  // from values; a value the key did not give is traced and the key left as it is.
  void RecoverModulus(std::uint64_t slot, CK_ULONG objectClass, const char* function,
                      const PublicValues& values);
  // The cached node of a handle, or none.
  CP11ObjectNodePtr Cached(std::uint64_t handle);
  // Applies change to the object: to a token object's stored form on the key first (see
  // SetAttribute). changesClass refuses it before anything else.
  void ChangeAttributes(std::uint64_t handle, bool changesClass,
                        const std::function<void(CP11ObjectNode&)>& change, const char* function);
  // The store lock of a slot's key: the token API's (KavroTokenStore.h), which the PKCS#11
  // library's own work on the store takes too (taken before m_mutex, never after it).
  std::recursive_mutex& StoreMutex(std::uint64_t slot);
  // The key in the slot now: the calling thread's binding, else the daemon's answer; a failure
  // to ask is thrown.
  KAVROT_KEY_ARRIVAL KeyNow(std::uint64_t slot);
  // Records the key in the slot: another arrival than the one recorded (none included) drops the
  // slot's objects and login first.
  void SyncKey(std::uint64_t slot, const KAVROT_KEY_ARRIVAL& key);
  // Counts the drops that touched the slot's cached objects of the kinds (slot 0: of every slot),
  // and the refreshes of the slot's objects.
  std::uint64_t Drops(std::uint64_t slot, std::uint32_t kinds);
  std::uint64_t Refreshes(std::uint64_t slot);
  // Whether the cache holds an object of the slot of the kinds.
  bool HoldsKind(std::uint64_t slot, std::uint32_t kinds);
  // Whether the slot's public area holds private objects left out of the cache.
  bool HoldsBackPrivate(std::uint64_t slot);
  void CountDrop(std::uint64_t slot, std::uint32_t kinds);
  // The load type the slot permits now (the token API's answer); whether a private read is still
  // to be made (permitted, or a login through this API).
  std::uint32_t PermittedKinds(std::uint64_t slot);
  // Whether reads of this process found the slot's store changed by another process since the
  // slot's last load (kavrot::StoreChangesSeen).
  bool ChangedSinceLoad(std::uint64_t slot);
  // The daemon's count of the store's writes of the key in the slot now; false when it cannot be
  // told (no key, or the daemon not asked).
  bool StoreWritesNow(std::uint64_t slot, KAVROT_STORE_WRITES* now);
  // After this process's write of the slot's store, which the cache took in, made by the calling
  // thread's connections that own tallied (devcmd/OwnStoreWrites.h): each kind whose files
  // moved since the cache read it by those writes alone takes the counts after them, so that the
  // next check finds nothing moved and reads nothing again; a write of anyone else since that
  // read (another process's, another layer's of this one) leaves the kind to be read again.
  void TakeOwnWrites(std::uint64_t slot, const devcmd::COwnStoreWrites& own);
  // The kinds whose objects may differ from what the cache read of them (see Refresh): a kind
  // never read, or read from another key or before its file (the public kind's also before the
  // directory) moved; every kind when now is null or reads of this process found a change.
  std::uint32_t StaleKinds(std::uint64_t slot, const KAVROT_STORE_WRITES* now);
  // Load for FindLoad (wanted: both kinds) and Refresh: reads the kinds wanted the slot permits
  // that were never read, and those stale (the stale public kind whatever was wanted).
  void Load(std::uint64_t slot, std::uint32_t wanted);
  bool PrivateStillPermitted(std::uint64_t slot);
  void Find2(std::uint64_t slot, const CK_ATTRIBUTE* tmpl, std::uint64_t count,
             std::uint64_t* handles, std::uint64_t max, std::uint64_t* found);

  std::uint64_t m_u64SessionCounter;
  // Counts the drops of every slot's cached objects (CleanCache of slot 0, RemoveAllObject), and
  // of one slot's by kind (CleanCache, DropKinds, Remove of a slot's token objects).
  std::uint64_t m_u64Drops;
  struct SlotDrops {
    std::uint64_t privateKind = 0;
    std::uint64_t publicKind = 0;
  };
  std::map<std::uint64_t, SlotDrops> m_slotDrops;
  // Per slot id: the public drops counted when the last load of the slot ended whole.
  std::map<std::uint64_t, std::uint64_t> m_loadDrops;
  // The refreshes of every slot's objects (CleanCache of slot 0), and of one slot's.
  std::uint64_t m_u64Refreshes;
  std::map<std::uint64_t, std::uint64_t> m_slotRefreshes;
  // A search over what the cache held at its start (CachedFindInit): its matches, the next one.
  std::vector<std::uint64_t> m_findMatches;
  std::size_t m_findNext = 0;
  bool m_findFromMatches = false;
  ObjectMap m_objects;
  std::uint64_t m_u64FindSlot;
  CK_ATTRIBUTE* m_pFindTemplate;
  std::uint64_t m_u64FindCount;
  KRW::POSITION m_findPosition;
  std::set<std::uint64_t> m_logins;  // slot ids (low 16 bits)
  // Slots whose public area holds objects private by their attributes (a private key's record
  // without CKA_PRIVATE) that a load left out or a logout dropped: the public area is read again
  // with the private kind.
  std::set<std::uint64_t> m_privateInPublic;
  // Per slot id: the key the slot's objects belong to (its arrival number, 0 for none, and its
  // handle generation), kept when they are dropped so that their handles stay unknown.
  struct SlotKey {
    std::uint64_t arrival;
    std::uint32_t generation;
  };
  std::map<std::uint64_t, SlotKey> m_slotKeys;
  // Per slot id: what the last read of its private objects found (a half key pair is removed
  // only while every private entry was taken apart, and while they are unchanged on the key).
  std::map<std::uint64_t, CPrivateRead> m_privateRead;
  // Per slot id: the changes of its store found by reads of this process when its last load
  // read the key.
  std::map<std::uint64_t, std::uint64_t> m_loadChanges;
  // Per slot id: the store's writes counted before the last read of its public objects, and of
  // its private objects (see Refresh).
  std::map<std::uint64_t, KAVROT_STORE_WRITES> m_publicWrites;
  std::map<std::uint64_t, KAVROT_STORE_WRITES> m_privateWrites;
  // Per slot id without a cached object: the kinds loaded (a store without private objects).
  std::map<std::uint64_t, std::uint32_t> m_emptyLoaded;
  // Per slot id: the container-names objects a refresh kept, until the next load of its public
  // objects tells which of them still name a container of the key.
  std::map<std::uint64_t, std::set<std::uint64_t>> m_refreshedNames;
  std::recursive_mutex m_mutex;
};

// The object cache of this process.
extern CP11ObjectList g_p11ObjectList;

// For its life, the calling thread's key work on the slot of an object reaches only the key the
// object belongs to (CheckKeyOf: 0xE0110052 when that key is gone).
class CObjectKeyBinding {
 public:
  CObjectKeyBinding(CP11ObjectList& list, std::uint64_t handle)
      : m_slot(list.GetSlotID(handle)),
        m_binding(static_cast<std::uint32_t>(m_slot), list.CheckKeyOf(handle)) {}
  std::uint64_t Slot() const noexcept { return m_slot; }

 private:
  std::uint64_t m_slot;
  devcmd::CArrivalBinding m_binding;
};

}  // namespace Kavro

#endif
