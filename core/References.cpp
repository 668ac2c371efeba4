#include "core/References.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/Journal.h"
#include "core/PlaylistText.h"
#include "core/RenamingRun.h"
#include "platform/CodePage.h"
#include "platform/Exceptions.h"
#include "platform/FileAttributes.h"
#include "platform/Streams.h"
#include "platform/UndoRecipe.h"

namespace velmora {

std::size_t PlaylistReport::References() const {
    return static_cast<std::size_t>(
        std::count_if(Changes.begin(), Changes.end(), [](const auto& c) {
            return c.Field == FieldName(FieldKind::Reference) && c.Note.empty();
        }));
}

std::string_view PlaylistKind(std::string_view name) {
    return ListKind(ListFormatOf(name));
}

namespace {

// What puts the old bytes of [start, oldEnd) back from the new ones, `edits` made there.
TUndoRecipe UndoOf(std::string_view old, std::size_t start, std::size_t oldEnd,
                   const std::vector<PlaylistEdit>& edits, std::span<const uint8_t> newRegion) {
    TUndoRecipe recipe;
    recipe.Start = start;
    const auto oldRegion =
        std::span(reinterpret_cast<const uint8_t*>(old.data()) + start, oldEnd - start);
    recipe.OldSize = oldRegion.size();
    recipe.OldCrc = Crc32(oldRegion);
    recipe.NewSize = newRegion.size();
    recipe.NewCrc = Crc32(newRegion);
    std::size_t at = start;  // in the old file
    uint64_t inNew = 0;      // where the old byte `at` stands in the new region
    for (const PlaylistEdit& e : edits) {
        if (e.Begin > at) {
            recipe.Pieces.push_back({true, inNew, e.Begin - at, {}});
            inNew += e.Begin - at;
        }
        if (e.End > e.Begin) {
            TUndoPiece piece;
            piece.Bytes.assign(oldRegion.begin() + static_cast<std::ptrdiff_t>(e.Begin - start),
                               oldRegion.begin() + static_cast<std::ptrdiff_t>(e.End - start));
            piece.Length = piece.Bytes.size();
            if (!recipe.Pieces.empty() && !recipe.Pieces.back().Copy) {
                TUndoPiece& last = recipe.Pieces.back();
                last.Bytes.insert(last.Bytes.end(), piece.Bytes.begin(), piece.Bytes.end());
                last.Length = last.Bytes.size();
            } else {
                recipe.Pieces.push_back(std::move(piece));
            }
        }
        inNew += e.Bytes.size();
        at = e.End;
    }
    return recipe;
}

const char* OutcomeReason(TRewriteOutcome outcome) {
    switch (outcome) {
        case TRewriteOutcome::WrittenInPlace:
        case TRewriteOutcome::WrittenBeside:
            return "";
        case TRewriteOutcome::FileChanged:
            return "file changed";
        case TRewriteOutcome::NotVerified:
            return "the file written beside did not read back as written";
        case TRewriteOutcome::HardLinked:
            return "hard-linked file";
        case TRewriteOutcome::InUse:
            return "in use by another program";
    }
    return "";
}

// Drops the lines of the walk that finds the files after a stopped run.
class NullSink final : public LogSink {
public:
    void AppendLine(std::string_view) override {}
};

}  // namespace

struct ReferencePass::Impl {
    struct File {
        std::string Disk;    // where it is, relative to the chosen folder
        std::string Before;  // where it was before the run
    };

    ReferenceOptions Options;
    bool DryRun;
    bool CrossMounts;
    TranslationTable* Texts;
    const NameCodec& NameText;
    LogSink& Log;
    const std::vector<RunObserver*>& Observers;
    RenameMap Map;
    std::vector<File> Files;

    std::string Dir;
    UniqueFd Top;
    DirPlace TopPlace;
    RefTree Tree;
    std::string CurrentDir;  // the directory open as Current, relative to the chosen folder
    UniqueFd Current;
    DirPlace CurrentPlace;
    std::string LookedDir;  // the directory open as Looked (LookIn)
    UniqueFd Looked;
    std::string ListedDir;  // the directory whose entries are Listed (Entries)
    std::optional<CaselessNames> Listed;

    Impl(const ReferenceOptions& options, bool dryRun, bool crossMounts, TranslationTable* texts,
         const NameCodec& names, LogSink& log, const std::vector<RunObserver*>& observers)
        : Options(options),
          DryRun(dryRun),
          CrossMounts(crossMounts),
          Texts(texts),
          NameText(names),
          Log(log),
          Observers(observers) {}

    // Where a path of the tree before the run is on disk now.
    std::string OnDisk(const std::string& before) const {
        return DryRun ? before : Map.After(before);
    }

    // Whether the entry `name` of the directory open as `dir` lies on the run's mount, told
    // without opening it or mounting what an automounter would mount there.
    bool OnRunMount(int dir, const std::string& name) const {
        if (CrossMounts) return true;
        struct statx sx {};
        if (::statx(dir, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_MNT_ID, &sx) !=
            0)
            return true;  // the open that follows tells why
        return !(sx.stx_mask & STATX_MNT_ID) || TopPlace.Mount == 0 ||
               sx.stx_mnt_id == TopPlace.Mount;
    }

    // The directory `path` of the tree on disk ("" or "a/b/"), reached from the top one name
    // at a time without following links or, unless the run crosses mounts, leaving its mount;
    // invalid when it cannot be.
    UniqueFd OpenInside(std::string_view path, DirPlace& place) const {
        UniqueFd at;
        place = TopPlace;
        for (const std::string& name : PathNames(path)) {
            const int from = at ? at.Get() : Top.Get();
            if (!OnRunMount(from, name)) return {};
            UniqueFd next = OpenDirectory(from, name, place);
            if (!next || (!CrossMounts && !place.SameMount(TopPlace))) return {};
            at = std::move(next);
        }
        // The chosen folder opened anew: a descriptor of its own, listed from its start.
        if (!at) at.Reset(::openat(Top.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return at;
    }

    // The directory `disk` of the tree, for looking at its entries; the last one stays open,
    // as references of one file mostly name entries of one directory.
    int LookIn(std::string_view disk) {
        if (!Looked || disk != LookedDir) {
            DirPlace place;
            Looked = OpenInside(disk, place);
            LookedDir = std::string(disk);
        }
        return Looked.Get();
    }

    bool Exists(const std::string& before) {
        std::string disk = OnDisk(before);
        while (!disk.empty() && disk.back() == '/') disk.pop_back();
        if (disk.empty()) return true;  // the chosen folder
        const auto [dir, leaf] = SplitPath(disk);
        const int fd = LookIn(dir);
        struct stat st {};
        return fd >= 0 && ::fstatat(fd, std::string(leaf).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    }

    // The entries of the directory `before` by their names before the run; the last directory
    // listed is kept, as references of one file mostly name entries of one directory.
    const CaselessNames& Entries(const std::string& before) {
        if (Listed && before == ListedDir) return *Listed;
        ListedDir = before;
        std::vector<std::string> names;
        const int fd = LookIn(OnDisk(before));
        std::vector<DirEntry> entries;
        if (fd >= 0 && ::lseek(fd, 0, SEEK_SET) == 0 && ListDirectory(fd, entries)) {
            RenameMap::Node node = RenameMap::kRoot;
            for (const std::string& name : PathNames(before))
                if (node != RenameMap::kNone) node = Map.ByOld(node, name);
            for (DirEntry& e : entries) {
                const RenameMap::Node entry =
                    DryRun || node == RenameMap::kNone ? RenameMap::kNone : Map.ByNew(node, e.Name);
                names.push_back(entry == RenameMap::kNone ? std::move(e.Name) : Map.OldName(entry));
            }
        }
        return Listed.emplace(std::move(names), &NameText);
    }

    // Makes the directory `path` (relative to the chosen folder) current, reached as OpenInside
    // reaches it; false when it cannot.
    bool EnterDirectory(std::string_view path) {
        if (Current && path == CurrentDir) return true;
        Current.Reset();
        DirPlace place;
        UniqueFd at = OpenInside(path, place);
        if (!at || !MakeCurrent(at.Get())) return false;
        Current = std::move(at);
        CurrentDir = std::string(path);
        CurrentPlace = place;
        return true;
    }

    // Why the file `name` of the current directory cannot be written as `sizeChanges` needs,
    // as far as can be told without writing; empty when nothing stands in the way.
    std::string WriteRefusal(const struct stat& st, const std::string& name, bool sizeChanges) {
        if (NoWriteBit(st.st_mode)) return "read-only file";
        if (::faccessat(Current.Get(), name.c_str(), W_OK, AT_EACCESS) != 0)
            return std::strerror(errno);
        if (sizeChanges) {
            if (st.st_nlink > 1) return "hard-linked file";
            if (::faccessat(Current.Get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
                return std::string("its folder cannot be written (") + std::strerror(errno) + ")";
        }
        return {};
    }

    std::string Write(const RunEntry& entry, const std::string& name, int fd, const struct stat& st,
                      std::string_view bytes, const std::vector<PlaylistEdit>& edits) {
        const std::size_t start = edits.front().Begin;
        std::size_t oldEnd = 0;
        for (const PlaylistEdit& e : edits) oldEnd = std::max(oldEnd, e.End);
        const std::string region = Spliced(bytes, start, oldEnd, edits);
        const auto newRegion =
            std::span(reinterpret_cast<const uint8_t*>(region.data()), region.size());
        const auto oldRegion =
            std::span(reinterpret_cast<const uint8_t*>(bytes.data()) + start, oldEnd - start);
        if (std::string why = WriteRefusal(st, name, region.size() != oldRegion.size());
            !why.empty())
            return why;
        const TUndoRecipe undo = UndoOf(bytes, start, oldEnd, edits, newRegion);
        TRewriteFile file;
        file.Name = name;
        file.Fd = fd;
        file.Status = st;
        TRewriteOptions write;
        write.Hook = Options.WriteHook;
        write.Read.push_back(
            {0, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())});
        const std::string whole =
            std::string(bytes.substr(0, start)) + region + std::string(bytes.substr(oldEnd));
        write.Verify = [&whole](const TFileStream& temp) {
            return static_cast<uint64_t>(temp.SizeAtOpen()) == whole.size() &&
                   HoldsAt(temp.Handle(), 0,
                           std::span(reinterpret_cast<const uint8_t*>(whole.data()), whole.size()));
        };
        write.BeforeCommit = [&](uint64_t newInode) {
            for (RunObserver* observer : Observers)
                observer->BeforePlaylistWrite(entry, static_cast<uint64_t>(st.st_ino), newInode,
                                              undo);
        };
        try {
            const TRewriteOutcome outcome =
                ReplaceFileRegion(file, start, oldRegion, newRegion, write).Outcome;
            // The copy beside is made from the file: one changed meanwhile fails the check.
            if (outcome == TRewriteOutcome::NotVerified &&
                !HoldsAt(fd, 0,
                         std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())))
                return OutcomeReason(TRewriteOutcome::FileChanged);
            return OutcomeReason(outcome);
        } catch (const EFOpenError&) {
            return "cannot be opened for writing";
        } catch (const EStreamError& e) {
            return e.Message();
        } catch (const EInOutError& e) {
            return e.Message();
        }
    }

    void Tell(const RunEntry& entry, const PlaylistReport& report) {
        for (RunObserver* observer : Observers) observer->OnPlaylist(entry, report);
        if (report.NotWritten.empty()) return;
        const Notice notice{NoticeKind::PlaylistLeftAlone,
                            Dir,
                            entry.Path,
                            entry.Id,
                            report.NotWritten,
                            report.Kind};
        for (RunObserver* observer : Observers) observer->OnNotice(notice);
    }

    void Process(const File& f) {
        const auto [dir, leaf] = SplitPath(f.Disk);
        const std::string name(leaf);
        // Told where the file is after the run, in a dry run as in the run.
        const std::string after = DryRun ? Map.After(f.Before) : f.Disk;
        RunEntry entry{after, leaf, {}, EntryType::Regular};
        PlaylistReport report;
        report.Kind = PlaylistKind(name);
        auto leave = [&](std::string why) {
            report.NotWritten = std::move(why);
            Tell(entry, report);
        };
        if (Map.Renames() == 0 && !Texts) return Tell(entry, report);  // nothing can change
        if (!EnterDirectory(dir)) return leave("its folder cannot be entered");
        entry.Mount = CurrentPlace.Mount;
        // Only a regular file of the run's mount is opened (a device may act on an open, a file
        // mounted there from elsewhere belongs to another tree, and the walk told of it); looked
        // at first by name, then again through the descriptor, for a file swapped meanwhile.
        struct statx sx {};
        if (::statx(Current.Get(), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                    STATX_TYPE | STATX_MNT_ID, &sx) != 0)
            return leave(std::strerror(errno));
        if (!S_ISREG(sx.stx_mode)) return leave("not a regular file");
        auto otherMount = [&](uint64_t mount) {
            return mount != 0 && CurrentPlace.Mount != 0 && mount != CurrentPlace.Mount;
        };
        if (otherMount((sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0)) return;
        UniqueFd fd(
            ::openat(Current.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd) return leave(errno == ELOOP ? "not a regular file" : std::strerror(errno));
        if (::fstat(fd.Get(), &st) != 0) return leave(std::strerror(errno));
        entry.Id = {st.st_dev, st.st_ino};
        if (!S_ISREG(st.st_mode)) return leave("not a regular file");
        if (otherMount(MountIdOf(fd.Get()))) return;
        if (static_cast<uint64_t>(st.st_size) > Options.MaxFileSize) {
            const uint64_t limit = Options.MaxFileSize;
            return leave("larger than " + (limit % (1 << 20) == 0
                                               ? std::to_string(limit >> 20) + " MiB"
                                               : std::to_string(limit) + " bytes"));
        }
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        try {
            ReadAt(fd.Get(), 0, std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
        } catch (const Exception& e) {
            return leave(e.Message());
        }
        const std::string base(SplitPath(f.Before).first);
        PlaylistText text =
            ReadPlaylist(bytes, ListFormatOf(name), base, Tree, Texts, Options.MaxFileSize);
        report = std::move(text.Report);
        if (report.NotWritten.empty() && !text.Edits.empty()) {
            if (DryRun) {
                std::size_t grows = 0, shrinks = 0;
                for (const PlaylistEdit& e : text.Edits) {
                    grows += e.Bytes.size();
                    shrinks += e.End - e.Begin;
                }
                report.NotWritten = WriteRefusal(st, name, grows != shrinks);
            } else {
                Log.AppendLine("Updating " + std::string(report.Kind) + ": " +
                               DisplayPath(Dir, after) +
                               (report.CodePageFound ? " (read as " + report.Encoding + ")" : ""));
                report.NotWritten = Write(entry, name, fd.Get(), st, bytes, text.Edits);
            }
            report.Written = report.NotWritten.empty();
        }
        Tell(entry, report);
    }

    // The files of the tree as it is now, by a walk of their own.
    void FindFiles() {
        class Finder final : public RunObserver {
        public:
            explicit Finder(Impl& pass) : FPass(pass) {}
            void OnEntry(const EntryReport& e) override {
                if (e.Type == EntryType::Regular &&
                    ListFormatOf(SplitPath(e.Path).second) != ListFormat::None)
                    FPass.Files.push_back({std::string(e.Path), FPass.Map.Before(e.Path)});
            }

        private:
            Impl& FPass;
        } finder(*this);
        Files.clear();
        NullSink quiet;
        RenamingRun::Options options;
        options.DryRun = true;
        options.CrossMounts = CrossMounts;
        options.Observers = {&finder};
        // From the chosen folder, current now: `Dir` may be relative to where the run began.
        RenamingRun(nullptr, quiet, std::move(options)).recurseDirectories("./");
    }

    void Run(const std::string& dir, UniqueFd top, const DirPlace& place, bool findRest) {
        Dir = dir;
        Top = std::move(top);
        TopPlace = place;
        if (findRest && !DryRun) {
            if (!MakeCurrent(Top.Get()))
                throw Exception("Cannot return to the folder " + DisplayPath(dir, ""));
            FindFiles();
        }
        if (Files.empty()) return;
        Tree.Map = &Map;
        // Absolute references name the folder as it was given and as the system knows it (its
        // links resolved).
        if (!dir.empty() && dir[0] == '/') Tree.Roots.push_back(PathNames(dir));
        char real[PATH_MAX + 1];
        const std::string self = "/proc/self/fd/" + std::to_string(Top.Get());
        const ssize_t length = ::readlink(self.c_str(), real, PATH_MAX);
        if (length > 0 && real[0] == '/') {
            std::vector<std::string> names = PathNames(std::string_view(real, length));
            if (Tree.Roots.empty() || names != Tree.Roots.front())
                Tree.Roots.push_back(std::move(names));
        }
        DirPlace above;
        UniqueFd parent = OpenDirectory(Top.Get(), "..", above);
        Tree.MountRoot = !parent || above.Id == TopPlace.Id || !above.SameMount(TopPlace);
        Tree.Exists = [this](const std::string& before) { return Exists(before); };
        Tree.Entries = [this](const std::string& before) -> const CaselessNames& {
            return Entries(before);
        };
        Tree.Names = &NameText;
        std::sort(Files.begin(), Files.end(),
                  [](const File& a, const File& b) { return a.Disk < b.Disk; });
        for (const File& f : Files) Process(f);
    }
};

ReferencePass::ReferencePass(const ReferenceOptions& options, bool dryRun, bool crossMounts,
                             TranslationTable* texts, const NameCodec& names, LogSink& log,
                             const std::vector<RunObserver*>& observers)
    : FImpl(std::make_unique<Impl>(options, dryRun, crossMounts, texts, names, log, observers)) {}

ReferencePass::~ReferencePass() = default;

void ReferencePass::Entry(std::string_view parent, std::string_view oldName,
                          std::string_view newName, EntryType type) {
    Impl& p = *FImpl;
    if (!newName.empty()) p.Map.Add(parent, false, oldName, newName);
    const std::string_view name = newName.empty() ? oldName : newName;
    if (type != EntryType::Regular || ListFormatOf(name) == ListFormat::None) return;
    std::string before = p.Map.Before(parent) + std::string(oldName);
    // A dry run renamed nothing: the file is where it was.
    std::string disk = p.DryRun ? before : std::string(parent) + std::string(name);
    p.Files.push_back({std::move(disk), std::move(before)});
}

void ReferencePass::Run(const std::string& dir, UniqueFd top, const DirPlace& place,
                        bool findRest) {
    FImpl->Run(dir, std::move(top), place, findRest);
}

}  // namespace velmora
