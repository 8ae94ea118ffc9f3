// SPDX-License-Identifier: MIT
#include "input_files.hpp"

#include "diagnostics.hpp"
#include "elf_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace skarn_elf_link {

namespace {

using skarn_elf_cli::hex;

// An error that holds another alternative than Object carries no message of its own, so a fixed
// text stands in. The result is a copy and outlives the error.
std::string object_message(const skarn_elf::ElfError& error) {
  const auto* object = error.get_if<skarn_elf::ElfError::Object>();
  return object != nullptr ? std::string(object->message) : std::string("malformed ELF file");
}

// The errno value comes in as an argument, so that a caller can save it before a cleanup call such
// as close overwrites it.
std::string io_error(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

// The system is asked once and the answer kept. Callers build masks from it, as in size & ~(page -
// 1), which needs the power of two that a page size is.
std::size_t page_size() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Where inputs are mapped. Threads read neighbouring inputs at the same
// moment, and a page fault takes the lock of the page table that maps its
// page, one for every 2 MiB: one input after another, inputs go to different
// lanes, each a stretch of addresses of its own, so that those at hand at
// one time are seldom mapped by one table.
#if UINTPTR_MAX > 0xffffffffU && defined(MAP_NORESERVE)
class Lanes {
public:
  // An address for `size` bytes in the next lane, or none (the kernel then
  // picks one).
  void* hint(std::size_t size) {
    // A base of 0 means no stretch is held, so room is looked for at the first input and again
    // after a hint was not taken. An input above half a lane, 2 GiB, gets no hint at all, so
    // whatever passes this test fits an empty lane.
    if (size > lane_bytes / 2 || (base_ == 0 && !find_room()))
      return nullptr;
    // The lane advances before it is used: the first input goes to lane 1, and after lane 15 comes
    // lane 0. The choice stays in lane_ for placed(), so each hint() must be followed by its own
    // placed() before the next hint(). The class has no lock; MappedFile::open holds one across
    // both.
    lane_ = (lane_ + 1) % lane_count;
    // One full lane replaces the whole stretch: find_room moves base_ and empties all lanes, so
    // the address below is computed from the new values. Earlier mappings stay where they are, as
    // nothing here refers to them.
    if (used_[lane_] + size > lane_bytes && !find_room())
      return nullptr;
    // Only ever handed to mmap, which may take it or not.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return reinterpret_cast<void*>(base_ + (lane_ * lane_bytes) + used_[lane_]);
  }

  // Where `size` bytes asked for at `hint` landed.
  void placed(const void* hint, const void* at, std::size_t size) {
    // Without a hint the kernel chose the place, so no lane has grown.
    if (hint == nullptr)
      return;
    if (at != hint) {
      // Something else lies there now: look for a fresh stretch next time.
      base_ = 0;
      return;
    }
    // Fill is counted in whole pages, so the next hint in this lane is page-aligned and can be
    // matched exactly by the address mmap returns. With 4096-byte pages, an input of 5000 bytes
    // takes 8192.
    used_[lane_] += (size + page_size() - 1) & ~(page_size() - 1);
  }

private:
  static constexpr std::size_t lane_count = 16;
  static constexpr std::size_t lane_bytes = std::size_t{1} << 32;
  // The addresses one page table maps. A lane is a whole multiple of it, so once the base is
  // aligned to it no table spans two lanes.
  static constexpr std::size_t table_span = std::size_t{1} << 21;

  // Addresses the kernel has free now, let go at once so that each input
  // stays one mapping. The lanes start at the bottom; the kernel hands out
  // the top of a free stretch first, and a lane's worth is left to it there.
  bool find_room() {
    // Seventeen lanes of 4 GiB are asked for and sixteen used. The spare one also absorbs the up
    // to 2 MiB lost when the base is rounded up.
    constexpr std::size_t span = (lane_count + 1) * lane_bytes;
    if (failed_)
      return false;
    void* room =
        ::mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) {
      // Failure is remembered for good, so that later inputs do not repeat a costly request. Lanes
      // of a stretch found earlier still give hints while they have room.
      failed_ = true;
      return false;
    }
    ::munmap(room, span);
    // Rounded up to a 2 MiB boundary: 0x7f0000123000 becomes 0x7f0000200000. The address is kept
    // as a number because nothing is mapped there any more.
    base_ = (reinterpret_cast<std::uintptr_t>(room) + table_span - 1) & ~(table_span - 1);
    used_.fill(0);
    return true;
  }

  std::uintptr_t base_ = 0;
  std::array<std::size_t, lane_count> used_{};
  std::size_t lane_ = 0;
  bool failed_ = false;
};
#else
// Too few addresses to spare, or no way to look for them without backing
// them: the kernel places every input.
class Lanes {
public:
  void* hint(std::size_t /*size*/) { return nullptr; }
  void placed(const void* /*hint*/, const void* /*at*/, std::size_t /*size*/) {}
};
#endif

} // namespace

// Maps a regular file read-only and records its device and inode. The descriptor is closed on
// every path, since a mapping does not need it once made; the returned object owns the mapping and
// its destructor ends it.
std::expected<MappedFile, std::string> MappedFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(io_error("cannot open " + path, errno));
  struct stat status{};
  if (::fstat(fd, &status) != 0) {
    // The close below may change errno, so the cause is saved first.
    const int error = errno;
    ::close(fd);
    return std::unexpected(io_error("cannot read " + path, error));
  }
  // Type, size and identity all come from the open descriptor, so they describe one file even if
  // the path is replaced meanwhile. Only a regular file has an st_size that says how much there is
  // to map.
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return std::unexpected(path + ": not a regular file");
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  void* data = nullptr;
  int error = 0;
  // mmap refuses a length of 0, so an empty file is left unmapped with a null pointer, and is
  // still a success: null is not MAP_FAILED.
  if (size != 0) {
    // The kernel makes mappings one at a time anyway, and a thread that waits
    // for its turn there spins: on a virtual machine whose host is short of
    // processors, that takes them from the threads at work.
    static std::mutex one_at_a_time;
    static Lanes lanes;
    // Held from hint() through placed(), as the lanes are shared by all threads and placed()
    // relies on the lane that hint() chose last.
    const std::lock_guard held(one_at_a_time);
    void* const hint = lanes.hint(size);
    // Without MAP_FIXED the hint is a wish: an address already in use is never mapped over, the
    // kernel just picks another.
    data = ::mmap(hint, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // Saved before placed() and close() can change it. It means something only if the mapping
    // failed.
    error = errno;
    if (data != MAP_FAILED)
      lanes.placed(hint, data, size);
  }
  ::close(fd);
  if (data == MAP_FAILED)
    return std::unexpected(io_error("cannot map " + path, error));
  // The last argument marks whether there is a mapping to end; it is false for an empty file.
  MappedFile file(static_cast<const std::uint8_t*>(data), size, size != 0);
  file.device_ = static_cast<std::uint64_t>(status.st_dev);
  file.inode_ = static_cast<std::uint64_t>(status.st_ino);
  return file;
}

// The source is left empty and unmapped, so only one object ever unmaps the pages. Its device and
// inode are copied and stay readable there.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)), device_(other.device_), inode_(other.inode_) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this test a self-assignment would unmap the very bytes it is about to keep.
  if (this != &other) {
    this->~MappedFile();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

MappedFile::~MappedFile() {
  // False for an empty file and for one that was moved from; neither has pages to give up.
  if (mapped_)
    ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

// Queues the whole pages of `part` that hold nothing of `keep`; nothing is released before
// give_back(). With 4096-byte pages, part 1000 to 20000 and kept bytes 9000 to 9100, the gaps 1000
// to 9000 and 9100 to 20000 shrink to 4096 to 8192 and 12288 to 16384.
void PageRelease::add(const MappedFile& file, std::span<const std::uint8_t> part,
                      std::span<const std::span<const std::uint8_t>> keep) {
  const auto bytes = file.bytes();
  const auto offset_of = [&](const std::uint8_t* at) {
    return static_cast<std::size_t>(at - bytes.data());
  };
  const auto inside = [&](std::span<const std::uint8_t> range) {
    // The ranges may point into other memory than this file, where the built-in pointer comparison
    // has no specified result; std::less_equal orders any two pointers.
    return !range.empty() && std::less_equal<>()(bytes.data(), range.data()) &&
           std::less_equal<>()(range.data() + range.size(), bytes.data() + bytes.size());
  };
  // A part that is empty or not wholly in the file queues nothing. A kept range of that sort is
  // merely skipped below, since it cannot lie on one of the file's pages.
  if (!file.mapped() || !inside(part))
    return;
  std::vector<std::pair<std::size_t, std::size_t>> kept;
  kept.reserve(keep.size());
  for (const auto range : keep)
    if (inside(range))
      kept.emplace_back(offset_of(range.data()), offset_of(range.data()) + range.size());
  // The walk below goes upwards once, so the kept ranges must come in order of their start.
  std::ranges::sort(kept);
  const std::size_t page = page_size();
  const auto gap = [&](std::size_t begin, std::size_t end) {
    // The start is rounded up and the end down, so that a page shared with bytes outside the gap
    // stays. A gap that covers no whole page ends up with begin at or past end and is dropped.
    begin = (begin + page - 1) & ~(page - 1);
    // The mapping's last page is the file's alone, past its end too.
    end = end == bytes.size() ? (end + page - 1) & ~(page - 1) : end & ~(page - 1);
    if (begin < end)
      ranges_.push_back({const_cast<std::uint8_t*>(bytes.data()) + begin, end - begin});
  };
  std::size_t from = offset_of(part.data());
  const std::size_t to = from + part.size();
  for (const auto& [begin, end] : kept) {
    // Skips what lies before the point reached, such as a range nested in an earlier one, and what
    // starts behind the part.
    if (end <= from || begin >= to)
      continue;
    gap(from, begin);
    // Kept ranges may overlap. The maximum stops a shorter one from moving the point back into
    // bytes already kept.
    from = std::max(from, end);
  }
  // A kept range can reach past the part's end, leaving `from` beyond `to` and no last gap.
  if (from < to)
    gap(from, to);
}

// Appends the other's ranges and empties it, so that each range is given back through one object
// only.
void PageRelease::take(PageRelease& other) {
  ranges_.insert(ranges_.end(), other.ranges_.begin(), other.ranges_.end());
  other.ranges_.clear();
}

// Works in two stages that share `done`, the number of ranges known to be finished: batches first
// where the system offers them, then one call a range for whatever is left. A failure of the later
// calls is ignored, as the pages then merely stay in memory.
void PageRelease::give_back() noexcept {
  std::size_t done = 0;
#if defined(SYS_process_madvise) && defined(SYS_pidfd_open)
  // Many ranges a call, their processors interrupted once; a kernel that
  // does not take MADV_DONTNEED there gets a call a range.
  if (!ranges_.empty()) {
    // process_madvise names its target by a process descriptor, so the process opens one for
    // itself. If that fails it is negative, the batch loop does not run, and the plain loop takes
    // all ranges.
    const long self = ::syscall(SYS_pidfd_open, ::getpid(), 0U);
    constexpr std::size_t most = 1024; // UIO_MAXIOV
    while (self >= 0 && done < ranges_.size()) {
      // 2500 ranges go in batches of 1024, 1024 and 452.
      const std::size_t count = std::min(most, ranges_.size() - done);
      std::size_t bytes = 0;
      for (std::size_t i = done; i < done + count; ++i)
        bytes += ranges_[i].iov_len;
      const long given =
          ::syscall(SYS_process_madvise, self, ranges_.data() + done, count, MADV_DONTNEED, 0U);
      // The call returns the bytes it advised and may stop partway. A short batch is not counted
      // as done, so the plain loop repeats it whole; dropping pages already dropped does no harm.
      if (given < 0 || static_cast<std::size_t>(given) != bytes)
        break;
      done += count;
    }
    if (self >= 0)
      ::close(static_cast<int>(self));
  }
#endif
  for (; done < ranges_.size(); ++done)
    ::madvise(ranges_[done].iov_base, ranges_[done].iov_len, MADV_DONTNEED);
  ranges_.clear();
}

// The state kept between open() and read(). `bytes` only refers to the caller's memory, which must
// outlive the object; `read` is set once parsing has been started.
struct ObjectFile::Handle {
  skarn_elf_cli::ElfFile elf;
  std::span<const std::uint8_t> bytes;
  bool read = false;
};

// The special members are defined here because unique_ptr must see the whole of Handle to delete
// it. An object that was moved from has no handle, so read() and bytes() must not be called on it.
ObjectFile::ObjectFile() : handle_(std::make_unique<Handle>()) {}
ObjectFile::ObjectFile(ObjectFile&&) noexcept = default;
ObjectFile& ObjectFile::operator=(ObjectFile&&) noexcept = default;
ObjectFile::~ObjectFile() = default;

namespace {

// ET_REL has no case because the one caller asks only after ruling it out.
std::string file_type_name(unsigned type) {
  switch (type) {
  case ET_NONE: return "ET_NONE";
  case ET_EXEC: return "ET_EXEC";
  case ET_DYN: return "ET_DYN";
  case ET_CORE: return "ET_CORE";
  default: return "unknown";
  }
}

// sh_addralign is 0 or 1 for none, else a power of two.
bool valid_alignment(std::uint64_t alignment) noexcept {
  // A power of two shares no bit with the number below it: 16 & 15 is 0, while 24 & 23 is 16. For
  // 0 the subtraction wraps round, and the result is 0 too.
  return (alignment & (alignment - 1)) == 0;
}

std::uint64_t relocation_entry_size(bool elf64, bool rela) noexcept {
  if (rela)
    return elf64 ? sizeof(Elf64_Rela) : sizeof(Elf32_Rela);
  return elf64 ? sizeof(Elf64_Rel) : sizeof(Elf32_Rel);
}

// Copied out rather than read through a cast pointer, since a table in the file need not be
// aligned for Entry. The caller must know that the index is in range.
template <class Entry> Entry entry_at(const void* entries, std::size_t index) {
  Entry entry;
  std::memcpy(&entry, static_cast<const char*>(entries) + index * sizeof(Entry), sizeof entry);
  return entry;
}

std::unexpected<FileProblem> fatal(std::string where, std::string what) {
  return std::unexpected(FileProblem{std::move(where), std::move(what)});
}

// libelf's last error, a static string.
std::string_view libelf_text() {
  const auto error = skarn_elf_cli::libelf_error();
  const auto* object = error.get_if<skarn_elf::ElfError::Object>();
  return object != nullptr ? object->message : std::string_view("malformed ELF file");
}

std::string libelf_message() {
  return std::string(libelf_text());
}

// Fills an ObjectFile from its ELF tables. Damage that leaves the section or symbol tables
// unusable ends the run with a FileProblem; a defect of one section, symbol or group becomes a
// Finding, and parsing goes on without that item.
class Parser {
public:
  Parser(ObjectFile& file, const skarn_elf_cli::ElfFile& elf, std::span<const std::uint8_t> bytes)
      : file_(file), opened_(elf), elf_(elf.elf.get()), bytes_(bytes) {}

  // The order matters: symbols are checked against the section headers, relocations against the
  // symbol table found on the way, and a group takes its name from a symbol.
  std::expected<void, FileProblem> run() {
    if (auto sections = read_sections(); !sections)
      return sections;
    if (auto symbols = read_symbols(); !symbols)
      return symbols;
    read_relocations();
    read_groups();
    return {};
  }

private:
  // Records a defect as bare numbers, and describe() makes the sentence later. `text` is stored as
  // a view, so it must refer to a string that lasts, as libelf's messages do.
  void find(Finding::Kind kind, std::size_t section, std::size_t symbol = 0,
            std::uint64_t value = 0, std::string_view text = {}) {
    file_.findings.push_back({kind, static_cast<std::uint32_t>(section),
                              static_cast<std::uint32_t>(symbol), value, text});
  }

  // Built only for the first message that needs it: it hashes every name.
  std::string label(std::size_t index) {
    if (!labels_)
      labels_.emplace(file_.sections);
    return (*labels_)(index);
  }

  std::span<const std::uint8_t> contents(const GElf_Shdr& header) const {
    // Such a section has a size but no bytes in the file; a span of sh_size bytes would cover what
    // belongs to others.
    if (header.sh_type == SHT_NOBITS)
      return {};
    // Every section was checked to lie inside the file.
    return bytes_.subspan(static_cast<std::size_t>(header.sh_offset),
                          static_cast<std::size_t>(header.sh_size));
  }

  std::expected<void, FileProblem> read_sections() {
    const std::size_t count = opened_.section_count;
    headers_.resize(count);
    // All headers are loaded and checked before anything else, since contents() and the later
    // steps index them freely.
    for (std::size_t index = 0; index < count; ++index) {
      Elf_Scn* scn = elf_getscn(elf_, index);
      if (scn == nullptr || gelf_getshdr(scn, &headers_[index]) == nullptr)
        return fatal("section " + std::to_string(index), libelf_message());
      if (!skarn_elf_cli::contents_fit(headers_[index], bytes_.size()))
        return fatal("section " + std::to_string(index), "runs past the end of the file");
    }
    if (count == 0)
      return {};
    const auto table = skarn_elf_cli::section_name_table(opened_, bytes_);
    if (!table)
      return fatal({}, object_message(table.error()));
    std::vector<std::uint32_t> offsets(count);
    // Section 0 is the reserved null section. Its entry stays at its defaults, so that an index
    // from the file can be used directly as an index here.
    for (std::size_t index = 1; index < count; ++index) {
      offsets[index] = headers_[index].sh_name;
      if (!skarn_elf_cli::name_fits(*table, offsets[index]))
        return fatal("section " + std::to_string(index), "its name offset " + hex(offsets[index]) +
                                                             " lies past the section-name table");
    }
    const auto names = skarn_elf_cli::names_at(*table, offsets);
    file_.section_strings = *table;
    file_.sections.resize(count);
    for (std::size_t index = 1; index < count; ++index) {
      const GElf_Shdr& header = headers_[index];
      InputSection& section = file_.sections[index];
      section.name = names[index];
      section.type = header.sh_type;
      section.flags = header.sh_flags;
      section.size = header.sh_size;
      // Both 0 and 1 mean no constraint, and both are stored as 1.
      section.alignment = header.sh_addralign == 0 ? 1 : header.sh_addralign;
      section.bytes = contents(header);
      // The two checks below concern placing a section in memory, so they are left out for one
      // that is not allocated.
      if ((header.sh_flags & SHF_ALLOC) == 0)
        continue;
      // Compressed contents would have to be inflated to be placed.
      if ((header.sh_flags & SHF_COMPRESSED) != 0)
        find(Finding::Kind::compressed_allocation, index);
      else if (!valid_alignment(header.sh_addralign))
        find(Finding::Kind::alignment, index, 0, header.sh_addralign);
    }
    return {};
  }

  std::expected<void, FileProblem> read_symbols() {
    // Both indexes use 0 for none, which works because section 0 can be neither kind of table.
    std::size_t table = 0;
    std::size_t extended = 0;
    for (std::size_t index = 1; index < headers_.size(); ++index) {
      if (headers_[index].sh_type != SHT_SYMTAB)
        continue;
      if (table != 0)
        return fatal({},
                     "more than one symbol table (" + label(table) + " and " + label(index) + ")");
      table = index;
    }
    if (table == 0)
      return {};
    // A table of extended indexes belongs to the symbol table that its sh_link names; one linked
    // elsewhere is ignored.
    for (std::size_t index = 1; index < headers_.size(); ++index)
      if (headers_[index].sh_type == SHT_SYMTAB_SHNDX && headers_[index].sh_link == table)
        extended = index;
    file_.symbol_table = static_cast<std::uint32_t>(table);
    const GElf_Shdr& symtab = headers_[table];
    const std::uint64_t entry_size = file_.elf64 ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
    // Checked first because everything below divides by this size or steps by it: 24 bytes for
    // 64-bit objects, 16 for 32-bit ones.
    if (symtab.sh_entsize != entry_size)
      return fatal(label(table), "sh_entsize " + std::to_string(symtab.sh_entsize) +
                                     " is not the " + std::to_string(entry_size) +
                                     " bytes of a symbol");
    // libelf counts symbols in an int.
    if (symtab.sh_size % entry_size != 0 || symtab.sh_size / entry_size > INT_MAX)
      return fatal(label(table),
                   "its size " + hex(symtab.sh_size) + " is not a whole number of symbols");
    const std::size_t strings = symtab.sh_link;
    // The range test comes before the lookup in headers_, since sh_link is any number the file
    // cares to hold.
    if (strings == 0 || strings >= headers_.size() || headers_[strings].sh_type != SHT_STRTAB)
      return fatal(label(table), "sh_link " + std::to_string(strings) + " names no string table");
    // Tables are read as they lie in the file, never inflated.
    for (const std::size_t read : {table, strings, extended})
      if (read != 0 && (headers_[read].sh_flags & SHF_COMPRESSED) != 0)
        return fatal(
            label(read),
            "is compressed (SHF_COMPRESSED); symbol and string tables are read as they lie");
    const auto string_table = contents(headers_[strings]);
    // With a NUL as its last byte, a name that starts anywhere inside the table also ends inside
    // it.
    if (string_table.empty() || string_table.back() != 0)
      return fatal(label(table),
                   "its string table " + label(strings) + " does not end with a NUL byte");
    const auto count = static_cast<std::size_t>(symtab.sh_size / entry_size);
    Elf_Data* data = elf_getdata(elf_getscn(elf_, table), nullptr);
    // An empty symbol table may have no data, which is no error.
    if (count != 0 && data == nullptr)
      return fatal(label(table), libelf_message());
    Elf_Data* indexes = nullptr;
    if (extended != 0) {
      indexes = elf_getdata(elf_getscn(elf_, extended), nullptr);
      if (indexes == nullptr && headers_[extended].sh_size != 0)
        return fatal(label(extended), libelf_message());
      // One word per symbol, in the same order. Extra words are harmless, but too few would leave
      // some symbol without its entry.
      const std::size_t held = indexes == nullptr ? 0 : indexes->d_size / sizeof(Elf32_Word);
      if (held < count)
        return fatal(label(extended), "holds section indexes for " + std::to_string(held) +
                                          " of the " + std::to_string(count) + " symbols of " +
                                          label(table));
    }

    file_.symbols.resize(count);
    std::vector<std::uint32_t> offsets(count);
    // libelf's records, in the host's layout, are read in place where all of
    // them are there: a call per symbol costs more than the rest of its reading.
    const bool whole = data != nullptr && data->d_size / entry_size >= count &&
                       (indexes == nullptr || indexes->d_size / sizeof(Elf32_Word) >= count);
    // Fetches one symbol by either way. The direct way cannot fail, as `whole` has shown that both
    // buffers hold `count` records; otherwise libelf checks each index and its refusal is passed
    // on.
    const auto read = [&](std::size_t index, GElf_Sym& raw, Elf32_Word& extended_index) {
      if (!whole)
        return gelf_getsymshndx(data, indexes, static_cast<int>(index), &raw, &extended_index) !=
               nullptr;
      if (file_.elf64) {
        raw = entry_at<Elf64_Sym>(data->d_buf, index);
      } else {
        const auto narrow = entry_at<Elf32_Sym>(data->d_buf, index);
        // The two layouts differ in field order as well as width: the 32-bit record has value and
        // size before info. The fields are listed here in the order of the 64-bit one.
        raw = {narrow.st_name,  narrow.st_info,  narrow.st_other,
               narrow.st_shndx, narrow.st_value, narrow.st_size};
      }
      if (indexes != nullptr)
        extended_index = entry_at<Elf32_Word>(indexes->d_buf, index);
      return true;
    };
    for (std::size_t index = 0; index < count; ++index) {
      GElf_Sym raw;
      Elf32_Word extended_index = 0;
      if (!read(index, raw, extended_index))
        return fatal(label(table) + " symbol " + std::to_string(index), libelf_message());
      if (!skarn_elf_cli::name_fits(string_table, raw.st_name))
        return fatal(label(table) + " symbol " + std::to_string(index),
                     "its name offset " + hex(raw.st_name) + " lies past " + label(strings));
      // Collected only after the check above, so names_at() below gets offsets that all lie in the
      // table.
      offsets[index] = raw.st_name;
      FileSymbol& symbol = file_.symbols[index];
      symbol.name_offset = raw.st_name;
      symbol.value = raw.st_value;
      symbol.size = raw.st_size;
      symbol.type = GELF_ST_TYPE(raw.st_info);
      symbol.binding = GELF_ST_BIND(raw.st_info);
      symbol.visibility = GELF_ST_VISIBILITY(raw.st_other);
      // Symbol 0 is local and undefined by definition, which classify() would report for any other
      // symbol.
      if (index != 0)
        classify(symbol, index, raw.st_shndx, indexes != nullptr, extended_index);
    }
    const auto names = skarn_elf_cli::names_at(string_table, offsets);
    file_.symbol_strings = string_table;
    // A name runs to the table's end at most, and offsets are 32 bits.
    if (string_table.size() > UINT32_MAX)
      return fatal(label(strings), "is larger than 4 GiB");
    // A name is kept as offset and length in the string table: "foo" at offset 1 is stored as 1
    // and 3.
    for (std::size_t index = 0; index < count; ++index)
      file_.symbols[index].name_size = static_cast<std::uint32_t>(names[index].size());
    return {};
  }

  // Where a symbol is defined. A defined section's index, reserved values
  // included, lies in the extended table; st_shndx alone holds SHN_UNDEF,
  // SHN_ABS and SHN_COMMON.
  void classify(FileSymbol& symbol, std::size_t index, std::uint16_t shndx, bool has_indexes,
                Elf32_Word extended_index) {
    // SHN_XINDEX is 0xffff and so lies in the reserved range itself. That is why each test of
    // shndx below first excludes it; without that, an escaped symbol would be reported as having a
    // reserved index.
    const bool escaped = shndx == SHN_XINDEX;
    if (escaped && !has_indexes) {
      find(Finding::Kind::escape_without_table, 0, index);
      return;
    }
    if (!escaped && shndx >= SHN_LORESERVE && shndx != SHN_ABS && shndx != SHN_COMMON) {
      find(Finding::Kind::reserved_index, 0, index, shndx);
      return;
    }
    if (!escaped && shndx == SHN_UNDEF) {
      // A symbol that is not local may be undefined: another object can define it. It keeps its
      // default kind.
      if (symbol.binding == STB_LOCAL)
        find(Finding::Kind::local_undefined, 0, index);
      return;
    }
    if (!escaped && shndx == SHN_COMMON) {
      symbol.kind = SymbolKind::common;
      // For a common symbol st_value holds the alignment, not an address; 0 is taken as 1, as for
      // sections.
      if (symbol.value == 0)
        symbol.value = 1;
      return;
    }
    if (!escaped && shndx == SHN_ABS) {
      symbol.kind = SymbolKind::absolute;
      return;
    }
    // An escaped symbol with 70000 in the extended table is in section 70000, more than the 16
    // bits of st_shndx can hold. An extended value of 0xfff1 is likewise a plain section number
    // there, not SHN_ABS.
    const std::size_t section = escaped ? extended_index : shndx;
    // Only an extended index can be 0 here, since an st_shndx of 0 was handled above. The symbol
    // keeps its default kind and names no section.
    if (section == SHN_UNDEF || section >= headers_.size()) {
      find(Finding::Kind::no_such_section, 0, index, section);
      return;
    }
    symbol.kind = SymbolKind::defined;
    symbol.section = static_cast<std::uint32_t>(section);
  }

  // Takes in the relocation sections that can be applied and groups them by target. One that fails
  // a check leaves a single finding and enters neither the list nor the counts, so later users see
  // only entries whose size, link and target have been checked.
  void read_relocations() {
    const std::size_t symbol_table = file_.symbol_table;
    for (std::size_t index = 1; index < headers_.size(); ++index) {
      const GElf_Shdr& header = headers_[index];
      if (header.sh_type != SHT_REL && header.sh_type != SHT_RELA)
        continue;
      const bool rela = header.sh_type == SHT_RELA;
      const std::uint64_t entry_size = relocation_entry_size(file_.elf64, rela);
      // Its sizes and entries would be those of the compressed bytes.
      if ((header.sh_flags & SHF_COMPRESSED) != 0) {
        find(Finding::Kind::compressed_relocations, index);
        continue;
      }
      // Symbol numbers in the entries count within the linked table, so they mean nothing against
      // another one.
      if (symbol_table == 0 || header.sh_link != symbol_table) {
        find(Finding::Kind::link_not_symbol_table, index, 0, header.sh_link);
        continue;
      }
      // Must precede the lookup of the target header and the count kept for it below.
      if (header.sh_info == 0 || header.sh_info >= headers_.size()) {
        find(Finding::Kind::info_no_section, index, 0, header.sh_info);
        continue;
      }
      if (header.sh_entsize != entry_size) {
        find(Finding::Kind::entry_size, index, 0, header.sh_entsize);
        continue;
      }
      if (header.sh_size % entry_size != 0 || header.sh_size / entry_size > INT_MAX) {
        find(Finding::Kind::partial_entry, index, 0, header.sh_size);
        continue;
      }
      const auto count = static_cast<std::size_t>(header.sh_size / entry_size);
      // Entries for an allocated section without bytes cannot be applied; one
      // that is not allocated is left alone, as every such target is.
      const GElf_Shdr& target = headers_[header.sh_info];
      if (target.sh_type == SHT_NOBITS && (target.sh_flags & SHF_ALLOC) != 0 && count != 0) {
        find(Finding::Kind::nobits_target, index, 0, header.sh_info);
        continue;
      }
      const void* entries = nullptr;
      if (count != 0) {
        Elf_Data* data = elf_getdata(elf_getscn(elf_, index), nullptr);
        // The entries are later reached through a bare pointer and a count, so the buffer must
        // hold them all. The error text is taken now, before another libelf call replaces it.
        if (data == nullptr || data->d_buf == nullptr || data->d_size / entry_size < count) {
          find(Finding::Kind::unreadable_entries, index, 0, 0, libelf_text());
          continue;
        }
        entries = data->d_buf;
      }
      // Raised together with the list below; the grouping relies on the counts adding up to the
      // list's length.
      ++file_.sections[header.sh_info].relocation_count;
      file_.relocation_sections.push_back({static_cast<std::uint32_t>(index), header.sh_info, rela,
                                           count, entries, header.sh_offset});
    }
    // Each section's together, in section-header order, without a vector each.
    std::uint32_t first = 0;
    // A running sum gives each section the start of its share: counts 0, 2, 0, 1 give starts 0, 0,
    // 2, 2.
    for (InputSection& section : file_.sections) {
      section.first_relocation = first;
      first += section.relocation_count;
    }
    file_.relocation_order.resize(file_.relocation_sections.size());
    // How many places of each section's share are filled. Relocation sections with targets 3, 1, 1
    // go to places 2, 0 and 1, so the order reads 1, 2, 0: those of section 1 first, as they came,
    // then that of section 3.
    std::vector<std::uint32_t> placed(file_.sections.size(), 0);
    for (std::uint32_t r = 0; r < file_.relocation_sections.size(); ++r) {
      const std::uint32_t target = file_.relocation_sections[r].target;
      file_.relocation_order[file_.sections[target].first_relocation + placed[target]++] = r;
    }
  }

  void read_groups() {
    for (std::size_t index = 1; index < headers_.size(); ++index) {
      const GElf_Shdr& header = headers_[index];
      if (header.sh_type != SHT_GROUP)
        continue;
      const auto words = contents(header);
      // The first word holds the flags and each further one a section index. A group of type
      // NOBITS has no contents and cannot occur here, but an empty one can, and is reported.
      if (words.size() < 4 || words.size() % 4 != 0) {
        find(Finding::Kind::group_words, index);
        continue;
      }
      std::uint32_t flags = 0;
      std::memcpy(&flags, words.data(), 4);
      // Other groups ask for no choice between duplicates, so they are not recorded and their
      // members count as ungrouped.
      if ((flags & GRP_COMDAT) == 0)
        continue;
      // In an object without a symbol table, sh_link may be 0 and match, but the second test then
      // fails for any sh_info, as there are no symbols.
      if (header.sh_link != file_.symbol_table || header.sh_info >= file_.symbols.size()) {
        find(Finding::Kind::group_signature, index, 0, header.sh_info);
        continue;
      }
      Group group{file_.symbol_name(header.sh_info), static_cast<std::uint32_t>(index), {}};
      // Numbers start at 1 so that 0 can mean no group; number n is groups[n - 1].
      const auto number = static_cast<std::uint32_t>(file_.groups.size() + 1);
      for (std::size_t at = 4; at < words.size(); at += 4) {
        std::uint32_t member = 0;
        std::memcpy(&member, words.data() + at, 4);
        // A section belongs to one group at most, and the first to list it wins. A repeat within
        // the same group is caught as well, since the number is set at once. The rest of the group
        // is still read.
        if (member == 0 || member >= file_.sections.size() || file_.sections[member].group != 0) {
          find(Finding::Kind::group_member, index, 0, member);
          continue;
        }
        file_.sections[member].group = number;
        group.members.push_back(member);
      }
      file_.groups.push_back(std::move(group));
    }
  }

  ObjectFile& file_;
  const skarn_elf_cli::ElfFile& opened_;
  Elf* elf_;
  std::span<const std::uint8_t> bytes_;
  std::vector<GElf_Shdr> headers_;
  std::optional<SectionLabels> labels_;
};

} // namespace

std::string problem_text(const FileProblem& problem) {
  return problem.where.empty() ? problem.what : problem.where + ": " + problem.what;
}

// Kinds not listed count as relocation findings, so a new kind about anything else needs a case
// here.
Finding::Subject Finding::subject() const noexcept {
  switch (kind) {
  case Kind::compressed_allocation:
  case Kind::alignment: return Subject::section;
  case Kind::escape_without_table:
  case Kind::reserved_index:
  case Kind::local_undefined:
  case Kind::no_such_section: return Subject::symbol;
  case Kind::group_words:
  case Kind::group_signature:
  case Kind::group_member: return Subject::group;
  default: return Subject::relocations;
  }
}

// Checks only the ELF header and leaves the tables to read(), so a file can be turned down
// cheaply. The bytes are referred to, not copied.
std::expected<ObjectFile, FileProblem> ObjectFile::open(std::string name,
                                                        std::span<const std::uint8_t> bytes) {
  auto elf = skarn_elf_cli::open_little_endian_elf(bytes);
  if (!elf)
    return fatal({}, object_message(elf.error()));
  GElf_Ehdr header;
  if (gelf_getehdr(elf->elf.get(), &header) == nullptr)
    return fatal({}, libelf_message());
  if (header.e_type != ET_REL)
    return fatal({}, "not a relocatable object: its type is " + file_type_name(header.e_type) +
                         " (" + std::to_string(header.e_type) + "), not ET_REL");
  ObjectFile file;
  file.name = std::move(name);
  file.elf64 = elf->elf64;
  file.machine = header.e_machine;
  // The libelf handle moves into the object here; `elf` must not be used after this.
  file.handle_->elf = std::move(*elf);
  file.handle_->bytes = bytes;
  return file;
}

std::expected<void, FileProblem> ObjectFile::read() {
  // Set before parsing, so that the tables are never appended to twice. A later call returns
  // success whatever the first one found, so the caller has to keep the first result.
  if (std::exchange(handle_->read, true))
    return {};
  auto parsed = Parser(*this, handle_->elf, handle_->bytes).run();
  // Entries that libelf translated lie in its own buffers, which go with the handle. It is
  // therefore dropped only when every entry pointer leads into the file's bytes.
  if (parsed && entries_in_file())
    handle_->elf.elf.reset();
  return parsed;
}

// libelf hands out the entries where they lie when it need not translate
// them: its descriptors of every section can then go, a few hundred bytes each.
bool ObjectFile::entries_in_file() const {
  const auto* begin = handle_->bytes.data();
  const auto* end = begin + handle_->bytes.size();
  return std::ranges::all_of(relocation_sections, [&](const RelocationSection& section) {
    const auto* entries = static_cast<const std::uint8_t*>(section.entries);
    // A null pointer stands for a section without entries, which needs no buffer from libelf.
    return entries == nullptr ||
           (std::less_equal<>()(begin, entries) && std::less<>()(entries, end));
  });
}

std::expected<ObjectFile, FileProblem> ObjectFile::parse(std::string name,
                                                         std::span<const std::uint8_t> bytes) {
  auto file = open(std::move(name), bytes);
  if (!file)
    return file;
  if (auto read = file->read(); !read)
    return std::unexpected(std::move(read.error()));
  return file;
}

std::span<const std::uint8_t> ObjectFile::bytes() const {
  return handle_->bytes;
}

// The parts of the file that must stay readable after parsing, in the form PageRelease::add takes
// as `keep`. Entries in libelf's own buffers may be among them; add() skips those, as they lie
// outside the file.
std::vector<std::span<const std::uint8_t>> ObjectFile::still_read(bool relocations) const {
  std::vector<std::span<const std::uint8_t>> read{symbol_strings, section_strings};
  if (!relocations)
    return read;
  read.reserve(2 + relocation_sections.size());
  for (const RelocationSection& section : relocation_sections)
    read.push_back(entry_bytes(section));
  return read;
}

std::span<const std::uint8_t> ObjectFile::entry_bytes(const RelocationSection& section) const {
  if (section.entries == nullptr)
    return {};
  return {static_cast<const std::uint8_t*>(section.entries),
          section.count * relocation_entry_size(elf64, section.rela)};
}

// Counts the names in one pass and marks the repeated ones in a second. Only a pointer to the
// vector is kept, so it must outlive the labels and keep its order.
SectionLabels::SectionLabels(const std::vector<InputSection>& sections)
    : sections_(&sections), repeated_(sections.size()) {
  // Names may overlap in the table: comparing them whole could cost far more
  // than the file holds, so a name too long to compare counts as repeated.
  constexpr std::size_t longest_compared = 1024;
  std::unordered_map<std::string_view, std::size_t> uses;
  for (std::size_t index = 1; index < sections.size(); ++index) {
    const std::string_view name = sections[index].name;
    if (!name.empty() && name.size() <= longest_compared)
      ++uses[name];
  }
  for (std::size_t index = 1; index < sections.size(); ++index) {
    const std::string_view name = sections[index].name;
    // The length is tested first, so a name too long to count is never looked up or hashed.
    repeated_[index] = !name.empty() && (name.size() > longest_compared || uses[name] > 1);
  }
}

// With .text at sections 1 and 5, index 5 gives ".text (section 5)"; a unique .data gives just its
// name, and an unnamed section 7 gives "section 7". An index past the end has no name either, so
// repeated_ is read only within its range.
std::string SectionLabels::operator()(std::size_t index) const {
  const std::string_view name = index < sections_->size() ? (*sections_)[index].name : "";
  if (name.empty())
    return "section " + std::to_string(index);
  if (repeated_[index])
    return std::string(name) + " (section " + std::to_string(index) + ")";
  return std::string(name);
}

// Turns the numbers of a finding into a sentence. What `value` means depends on the kind: an
// alignment, a size, a section index or the header field that was refused.
FileProblem describe(const ObjectFile& file, const Finding& finding, const SectionLabels& labels) {
  using Kind = Finding::Kind;
  const std::string section = labels(finding.section);
  const auto symbol = [&](std::string_view what) {
    const std::string_view name =
        finding.symbol < file.symbols.size() ? file.symbol_name(finding.symbol) : "";
    return FileProblem{
        {},
        "symbol " + (name.empty() ? "#" + std::to_string(finding.symbol) : std::string(name)) +
            std::string(what)};
  };
  const std::string number = std::to_string(finding.value);
  switch (finding.kind) {
  case Kind::compressed_allocation: return {section, "an allocated section cannot be compressed"};
  case Kind::alignment:
    return {section,
            "its alignment (sh_addralign) " + hex(finding.value) + " is not a power of two"};
  case Kind::escape_without_table:
    return symbol(" has SHN_XINDEX but the object has no SHT_SYMTAB_SHNDX");
  case Kind::reserved_index: return symbol(" has the reserved section index " + hex(finding.value));
  case Kind::local_undefined:
    return symbol(" is local (STB_LOCAL) and undefined (SHN_UNDEF): only symbol 0 may be both, so "
                  "the object is malformed");
  case Kind::no_such_section:
    return symbol(
        " is defined in section " + number + ", " +
        (finding.value == SHN_UNDEF
             ? std::string("which SHN_XINDEX cannot name")
             : "past the object's " + std::to_string(file.sections.size()) + " sections"));
  case Kind::compressed_relocations:
    return {section, "is compressed (SHF_COMPRESSED); relocation entries are read as they lie, "
                     "never inflated"};
  case Kind::link_not_symbol_table:
    return {section,
            "sh_link " + number + " is not the symbol table" +
                (file.symbol_table == 0 ? std::string(" (the object has none)")
                                        : " (section " + std::to_string(file.symbol_table) + ")")};
  case Kind::info_no_section:
    return {section, "sh_info " + number + " names no section of the object's " +
                         std::to_string(file.sections.size())};
  case Kind::entry_size: {
    // The finding holds only the refused sh_entsize, so the expected size is worked out again from
    // the section's type.
    const bool rela =
        finding.section < file.sections.size() && file.sections[finding.section].type == SHT_RELA;
    return {section, "sh_entsize " + number + " is not the " +
                         std::to_string(relocation_entry_size(file.elf64, rela)) +
                         " bytes of an Elf" + (file.elf64 ? "64" : "32") +
                         (rela ? "_Rela" : "_Rel") + " entry"};
  }
  case Kind::partial_entry:
    return {section, "its size " + hex(finding.value) + " is not a whole number of entries"};
  case Kind::nobits_target:
    // Here the value is the target's section index, so it gets a label like any other section.
    return {section, "applies to " + labels(static_cast<std::size_t>(finding.value)) +
                         ", which has no contents (NOBITS)"};
  case Kind::unreadable_entries: return {section, std::string(finding.text)};
  case Kind::group_words:
    return {section, "a section group must hold a flag word and whole section indexes"};
  case Kind::group_signature:
    return {section, "its signature symbol " + number + " is not in the symbol table"};
  case Kind::group_member:
    return {section, "member " + number + " is no section of the object or already in a group"};
  }
  return {section, "malformed"};
}

// Unlike SectionLabels, this does not tell sections of the same name apart, and it needs no table
// of names built first.
std::string section_name(const ObjectFile& file, std::uint32_t section) {
  if (section < file.sections.size() && !file.sections[section].name.empty())
    return std::string(file.sections[section].name);
  return "section " + std::to_string(section);
}

// Gives the form "a.o:(.text)", or "a.o:(section 7)" for a section without a name.
std::string section_label(const ObjectFile& file, std::uint32_t section) {
  return file.name + ":(" + section_name(file, section) + ")";
}

} // namespace skarn_elf_link
