#pragma once
// The state document: nine sections of items, one lock, one dirty flag.
// Every write goes through applyChange, the only writer of stateDoc. Only
// this unit touches stateDoc and stateMutex; the rest of the program reads
// the state through the functions below, each of which says how it locks.
// stateMutex guards stateDoc. It comes after refreshWorkMutex and the saver's
// saveMutex, and before the change hub's mutexes (README, "Threads and
// locks"); it is held only while an item is stored or read or the document is
// written to text, never across a fetch or a socket write.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/thread_safety.h"

extern const std::vector<std::string> writableSections;  // the seven a browser may change
extern const std::vector<std::string> allSections;       // those seven, then "live", "feedEvents"

// Declared here for the tests, which look at the document directly; the
// program's other units use the functions below.
extern Mutex stateMutex;
extern nlohmann::json stateDoc GUARDED_BY(stateMutex);
extern std::atomic<bool> stateDirty;  // no lock: set by writers, cleared by the saver

extern std::filesystem::path baseDir;
extern std::filesystem::path dataFilePath;
extern std::filesystem::path appPagePath;  // these three: set by main before any thread starts

// Sets every section of allSections to an empty object. Start-up only, before
// any other thread runs. Takes stateMutex.
void resetStateSections() EXCLUDES(stateMutex);

// Lets `fill` change stateDoc directly, under stateMutex, with no change
// event and no change to stateDirty: for the load at start-up only, before
// any other thread runs. `fill` must take no other lock.
void fillStateAtStart(const std::function<void(nlohmann::json& doc)>& fill) EXCLUDES(stateMutex);

// Lets `read` look at the whole document under stateMutex, without a copy
// (the saver writes it to text this way). `read` must take no other lock and
// be brief: every change waits for it. What it throws is let through, with
// the lock let go.
void readState(const std::function<void(const nlohmann::json& doc)>& read) EXCLUDES(stateMutex);

// A copy of one section (null when there is no such section). Takes stateMutex.
nlohmann::json copyOfSection(const std::string& section) EXCLUDES(stateMutex);

// A copy of the item, or null when there is none. Takes stateMutex.
nlohmann::json getItem(const std::string& section, const std::string& id) EXCLUDES(stateMutex);

// Stores a copy of *value as the item (replacing it whole), or deletes the item
// when value is null; sets stateDirty and publishes the change event
// {"coll","data","id"} to changeHub. Takes stateMutex, and under it the hub's
// mutex and wakeMutex; must not be called with stateMutex held. Returns false,
// having changed nothing, once closeStateForWrites ran: the program is
// stopping and the change would not be saved.
bool applyChange(const std::string& section, const std::string& id, const nlohmann::json* value) EXCLUDES(stateMutex);
// As applyChange with a value, but stores `value` itself rather than a copy
// (a large item costs more to copy than to parse); `value` is left holding
// the previous item, or null (or, when refused, the value as it was).
bool applyChange(const std::string& section, const std::string& id, nlohmann::json&& value) EXCLUDES(stateMutex);

// Refuses every later applyChange, for good: called when the program stops,
// just before its last save, so that no change is accepted that the save
// would miss. Takes stateMutex, so a change being stored ends first.
void closeStateForWrites() EXCLUDES(stateMutex);
// The body of the 503 answer to a write that applyChange refused.
const nlohmann::json& stoppingError();

// The compact text of the whole of stateDoc, made once per change and shared
// by every caller until the next: fifty windows opening together on a large
// document hold one text between them, not fifty. The next applyChange (or
// resetStateSections) lets go of it. Call with stateMutex held.
std::shared_ptr<const std::string> sharedStateText() REQUIRES(stateMutex);
// The same text for a caller without the lock (GET /api/state): takes
// stateMutex just long enough to take it (or make it).
std::shared_ptr<const std::string> currentStateText() EXCLUDES(stateMutex);

// The shared text of the state together with the change hub's number of the
// last event it holds, both read in one hold of stateMutex (changes publish
// under the same lock), so that the text holds exactly the events up to that
// number: what a new event stream starts from. Takes stateMutex, and under it
// the hub's mutex. `between`, when set, is called under stateMutex between
// the two reads (a test's seam; it must not take stateMutex).
struct StateTextAndSeq {
  std::shared_ptr<const std::string> text;
  std::uint64_t seq = 0;
};
StateTextAndSeq stateTextAndSeq(void (*between)() = nullptr) EXCLUDES(stateMutex);

// True when `section` is one of writableSections.
bool isWritableSection(const std::string& section);
