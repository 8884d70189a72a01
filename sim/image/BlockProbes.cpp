#include "sim/image/BlockProbes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sim/image/FaultGuard.h"
#include "sim/image/PeDriver.h"

namespace dxesim {

namespace {

constexpr uint8_t kInt3 = 0xCC;

uintptr_t PageOf(uintptr_t address) { return address & ~uintptr_t(getpagesize() - 1); }

// Code pages are read-only and executable; a byte is written with the page
// writable for that moment.
void WriteCode(uintptr_t address, uint8_t value) {
  const uintptr_t page = PageOf(address);
  const size_t size = size_t(getpagesize());
  mprotect(reinterpret_cast<void *>(page), size, PROT_READ | PROT_WRITE | PROT_EXEC);
  *reinterpret_cast<volatile uint8_t *>(address) = value;
  mprotect(reinterpret_cast<void *>(page), size, PROT_READ | PROT_EXEC);
}

// Inside one of the loader's patches, past its first byte: a probe there
// would cut the patched instruction.
bool InsidePatch(const CodeChanges &changes, uint32_t rva) {
  for (const CodePatch &patch : changes.patches) {
    if (rva > patch.rva && rva < patch.rva + patch.bytes.size()) return true;
  }
  return false;
}

BlockProbes *gProbes = nullptr;

}  // namespace

BlockProbes::BlockProbes(const PeDriver &driver) {
  if (gProbes != nullptr) {
    std::fprintf(stderr, "dxesim: one set of block probes per process\n");
    std::abort();
  }
  const PeImageFile &file = driver.File();
  const PeMapping &mapping = driver.Mapping();
  base_ = mapping.Address();
  for (uint32_t rva : file.code.blocks) {
    if (InsidePatch(file.plan.changes, rva)) continue;
    const uintptr_t address = uintptr_t(base_ + rva);
    if (!mapping.InCode(address)) continue;
    addresses_.push_back(address);
    original_.push_back(*mapping.LoadedCode(address));
    pcs_.push_back(address);
    pcs_.push_back(file.names.count(rva) ? 1 : 0);
  }
  counters_.assign(addresses_.size(), 0);
  hit_.assign(addresses_.size(), 0);
  gProbes = this;
  FaultGuard::AddClaim(Claim, this);
  // One protection change per page for the writing.
  std::vector<uintptr_t> pages;
  for (uintptr_t address : addresses_) {
    if (pages.empty() || pages.back() != PageOf(address)) pages.push_back(PageOf(address));
  }
  const size_t size = size_t(getpagesize());
  for (uintptr_t page : pages) mprotect(reinterpret_cast<void *>(page), size, PROT_READ | PROT_WRITE | PROT_EXEC);
  for (uintptr_t address : addresses_) *reinterpret_cast<uint8_t *>(address) = kInt3;
  for (uintptr_t page : pages) mprotect(reinterpret_cast<void *>(page), size, PROT_READ | PROT_EXEC);
}

BlockProbes::~BlockProbes() {
  for (size_t i = 0; i < addresses_.size(); i++) {
    if (!hit_[i]) WriteCode(addresses_[i], original_[i]);
  }
  FaultGuard::RemoveClaim(Claim, this);
  gProbes = nullptr;
}

// In the signal handler: no allocation, no locks.
bool BlockProbes::Take(uintptr_t address) {
  auto it = std::lower_bound(addresses_.begin(), addresses_.end(), address);
  if (it == addresses_.end() || *it != address) return false;
  const size_t block = size_t(it - addresses_.begin());
  if (hit_[block]) return false;  // the byte is back: this INT3 is someone else's
  WriteCode(address, original_[block]);
  hit_[block] = 1;
  counters_[block] = 1;
  reached_++;
  return true;
}

bool BlockProbes::Claim(int signal, siginfo_t *, ucontext_t *context, void *cookie) {
  if (signal != SIGTRAP) return false;
  greg_t &rip = context->uc_mcontext.gregs[REG_RIP];
  // An INT3 leaves RIP after itself.
  const uintptr_t probe = uintptr_t(rip) - 1;
  if (!static_cast<BlockProbes *>(cookie)->Take(probe)) return false;
  rip = greg_t(probe);
  return true;
}

}  // namespace dxesim
