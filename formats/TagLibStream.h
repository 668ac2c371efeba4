#pragma once
// TagLib reads a file's content through this stream: the old content, the new content before it
// is written (both as a piece table), or the file written beside. TagLib never writes through it
// and never opens a file by name; the stream is read-only, and a write TagLib might attempt is
// refused and remembered.

#include <tiostream.h>

#include <string>

#include "formats/PieceTable.h"

namespace velmora {

class TTagLibStream final : public TagLib::IOStream {
public:
    TTagLibStream(const TPieceTable& Content, std::string Name)
        : FContent(Content), FName(std::move(Name)) {}

    TagLib::FileName name() const override { return FName.c_str(); }
    TagLib::ByteVector readBlock(unsigned long length) override;
    void writeBlock(const TagLib::ByteVector&) override { FWriteAttempted = true; }
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {
        FWriteAttempted = true;
    }
    void removeBlock(unsigned long, unsigned long) override { FWriteAttempted = true; }
    bool readOnly() const override { return true; }
    bool isOpen() const override { return true; }
    void seek(long offset, Position p = Beginning) override;
    void clear() override {}
    long tell() const override { return FPosition; }
    long length() override { return static_cast<long>(FContent.Size()); }
    void truncate(long) override { FWriteAttempted = true; }

    bool WriteAttempted() const { return FWriteAttempted; }
    // Whether a read failed (the file could not be read where the content says it is).
    bool ReadFailed() const { return FReadFailed; }

private:
    const TPieceTable& FContent;
    std::string FName;
    long FPosition = 0;
    bool FWriteAttempted = false;
    bool FReadFailed = false;
};

}  // namespace velmora
