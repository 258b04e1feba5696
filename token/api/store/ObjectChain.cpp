// Chains of blocks: reading, writing and freeing the chain of one directory entry.
#include <cstring>
#include <vector>

#include "KavroToken.h"
#include "ObjectDirectory.h"
#include "devcmd/KavroSocketIns.h"
#include "frame/TokenFrame.h"

namespace kavrot {

namespace {

void SelectArea(CKavroSocketIns& ins, const StoreArea& area) {
  const std::uint32_t result = ins.Kavro_SelectPath(area.fileId);
  if (result != 0) Fail(result);
}

// The blocks of an entry's chain, first to last, in its selected area. The chain must have the
// number of blocks the object's length needs, each inside the area; the link of the last one
// is not read.
std::uint32_t CollectChain(CKavroSocketIns& ins, const StoreArea& area,
                           const _STOKEN_OBJECT_ENTRY& entry, std::vector<std::uint32_t>& blocks) {
  blocks.clear();
  const std::uint32_t count = area.BlocksFor(entry.wLength);
  if (count == 0) return entry.bFirstBlock == 0 ? KAVROT_OK : KAVROT_E_DATA;
  if (!area.Holds(entry.bFirstBlock)) return KAVROT_E_DATA;
  blocks.push_back(entry.bFirstBlock);
  while (blocks.size() < count) {
    unsigned char link = 0;
    const std::uint32_t read = ins.Kavro_ReadBin(0, area.Offset(blocks.back()), 1, &link);
    if (read != 0) return read;
    if (!area.Holds(link)) return KAVROT_E_DATA;
    blocks.push_back(link);
  }
  return KAVROT_OK;
}

}  // namespace

std::uint32_t X_ReadObject(CKavroSocketIns& ins, std::uint32_t n, unsigned char* data,
                           const _STOKEN_OBJECTS_HEADER* header,
                           std::vector<std::uint32_t>* blocks) {
  const _STOKEN_OBJECT_ENTRY& entry = header->entries[n - 1];
  const StoreArea area = AreaOf(*header, entry.bType);
  const std::uint32_t length = entry.wLength;
  const std::uint32_t count = area.BlocksFor(length);
  if (count == 0) return entry.bFirstBlock == 0 ? KAVROT_OK : KAVROT_E_DATA;
  SelectArea(ins, area);
  // The object is taken whole into a buffer of the call; the caller's gets it only complete.
  std::vector<unsigned char> object(length);
  std::vector<unsigned char> block(area.blockSize);
  std::uint32_t number = entry.bFirstBlock;
  std::uint32_t position = 0;
  if (blocks != nullptr) blocks->clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!area.Holds(number)) return KAVROT_E_DATA;
    if (blocks != nullptr) blocks->push_back(number);
    const bool last = i + 1 == count;
    // The last block only as far as the object reaches, as it was written: a block's bytes past
    // its object were never written, and a cache of what was written holds no more.
    const std::uint32_t want = last ? 1 + (length - position) : area.blockSize;
    const std::uint32_t read = ins.Kavro_ReadBin(0, area.Offset(number), want, block.data());
    if (read != 0) return read;
    const std::uint32_t link = block[0];
    // A chain that goes on past its object, or ends before it.
    if (last != (link == 0)) return KAVROT_E_DATA;
    const std::uint32_t take = last ? length - position : area.Payload();
    std::memcpy(object.data() + position, block.data() + 1, take);
    position += take;
    number = link;
  }
  std::memcpy(data, object.data(), length);
  return KAVROT_OK;
}

namespace {

// The store's write counts as the daemon has them now (only those of the key: a read writes
// nothing). 0 or the query's code.
struct StoreCounts {
  std::uint64_t arrival = 0;
  std::uint64_t key[KAVRO_STORE_FILES] = {};
};
std::uint32_t CountsNow(CKavroSocketIns& ins, StoreCounts& counts) {
  std::uint64_t mine[KAVRO_STORE_FILES] = {};
  try {
    return ins.Kavro_GetOwnStoreWrites(&counts.arrival, counts.key, mine);
  } catch (const KRW::CKrwException& e) {
    return e.GetUCode() != 0 ? e.GetUCode() : KAVROT_E_GENERAL;
  }
}

bool Unmoved(const StoreCounts& before, const StoreCounts& after, std::uint32_t files) {
  if (before.arrival == 0 || before.arrival != after.arrival) return false;
  for (std::size_t i = 0; i < KAVRO_STORE_FILES; ++i)
    if ((files >> i & 1) != 0 && before.key[i] != after.key[i]) return false;
  return true;
}

}  // namespace

std::uint32_t X_ReadWhole(CKavroSocketIns& ins,
                          const std::function<std::uint32_t(std::uint32_t& files)>& read,
                          bool* whole) {
  if (whole != nullptr) *whole = false;
  for (std::uint32_t attempt = 1;; ++attempt) {
    StoreCounts before, after;
    const std::uint32_t asked = CountsNow(ins, before);
    if (asked != 0) return asked;
    std::uint32_t files = kDirectoryBit;
    std::uint32_t result;
    try {
      result = read(files);
    } catch (const KRW::CKrwException& e) {
      result = e.GetUCode() != 0 ? e.GetUCode() : KAVROT_E_GENERAL;
    }
    // A read cut by the end of its connection, not made again: what the store did meanwhile
    // cannot be told, and the call ends with the read's code.
    if (result == KAVROT_E_KEY_SERVED_OTHERS || result == KAVROT_E_NO_CONNECTION) return result;
    const std::uint32_t told = CountsNow(ins, after);
    if (told != 0) return told;
    if (Unmoved(before, after, files)) {
      if (whole != nullptr) *whole = true;
      return result;
    }
    KRW_TRACE(g_TokenTrace, KRW::KRW_TRACE_LEVEL_ERROR,
              "slot %u: the store was written between the commands of a read (%u of %u)\n",
              ins.GetSlotID(), attempt, kWholeReadTries);
    if (attempt == kWholeReadTries) return KAVROT_E_KEY_SERVED_OTHERS;
  }
}

std::uint32_t X_WriteObject(CKavroSocketIns& ins, std::uint32_t n, const unsigned char* data,
                            _STOKEN_OBJECTS_HEADER* header) {
  _STOKEN_OBJECT_ENTRY& entry = header->entries[n - 1];
  const StoreArea area = AreaOf(*header, entry.bType);
  const std::uint32_t length = entry.wLength;
  // A chain is never written over: a live object would be left half old, half new when the key
  // goes in the middle. The new chain takes blocks the bitmap calls free.
  if (entry.bFirstBlock != 0) return KAVROT_E_DATA;
  std::uint32_t ids[kMaxChainBlocks + 1] = {};
  std::uint32_t result = X_GetBlockIDs(ins, entry.bType, length, ids, header);
  if (result == KAVROT_OK) result = X_SetBlockIDs(ins, entry.bType, ids, header);
  if (result != KAVROT_OK) return result;
  std::vector<std::uint32_t> blocks;
  for (std::uint32_t i = 0; ids[i] != 0; ++i) blocks.push_back(ids[i]);
  entry.bFirstBlock = static_cast<std::uint8_t>(blocks.front());
  SelectArea(ins, area);
  // One UPDATE BINARY per block: its link and its share of the object, the last one only as far
  // as the object reaches.
  std::vector<unsigned char> block(area.blockSize);
  std::uint32_t position = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (position >= length) return KAVROT_E_DATA;
    const bool last = i + 1 == blocks.size();
    const std::uint32_t take = last ? length - position : area.Payload();
    if (take > area.Payload()) return KAVROT_E_DATA;
    block[0] = static_cast<unsigned char>(last ? 0 : blocks[i + 1]);
    std::memcpy(block.data() + 1, data + position, take);
    ins.Kavro_UpdateBin(0, area.Offset(blocks[i]), 1 + take, block.data());
    position += take;
  }
  return KAVROT_OK;
}

std::uint32_t X_DeleteObject(CKavroSocketIns& ins, std::uint32_t n,
                             _STOKEN_OBJECTS_HEADER* header) {
  const _STOKEN_OBJECT_ENTRY& entry = header->entries[n - 1];
  const StoreArea area = AreaOf(*header, entry.bType);
  if (entry.bFirstBlock == 0 && entry.wLength == 0) return KAVROT_OK;
  SelectArea(ins, area);
  std::vector<std::uint32_t> blocks;
  const std::uint32_t result = CollectChain(ins, area, entry, blocks);
  if (result != KAVROT_OK) return result;
  blocks.push_back(0);
  return X_SetBlockIDs(ins, entry.bType | kClearBlocks, blocks.data(), header);
}

}  // namespace kavrot
