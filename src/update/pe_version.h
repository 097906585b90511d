#pragma once
// The file version an executable carries in its version resource, read from the file's
// bytes alone (no version.dll): what the installed application says it is.
//
// The walk, each structure read little-endian, each read checked to lie inside `bytes`:
//  1. DOS header: at least 64 bytes, "MZ" at 0; e_lfanew (u32 at 0x3C) leads to
//     "PE\0\0". No "MZ", or no "PE\0\0" there: not a PE file.
//  2. File header (20 bytes after the signature): NumberOfSections, SizeOfOptionalHeader.
//     Optional header right after it: magic 0x10B (PE32, data directories at +96) or 0x20B
//     (PE32+, at +112), NumberOfRvaAndSizes in the 4 bytes before them; fewer than 3, or a
//     resource directory (entry 2) with RVA 0 or size 0: no resource.
//  3. Section table at the optional header + SizeOfOptionalHeader, NumberOfSections entries
//     of 40 bytes, each inside the file up to its PointerToRawData (its first 24 bytes). An RVA
//     lies in the first section with VirtualAddress <= RVA < VirtualAddress + SizeOfRawData, at
//     file offset PointerToRawData + (RVA - VirtualAddress); an RVA in no section is damage.
//  4. Resource directory at its RVA's file offset (the root); every deeper offset is
//     relative to the root, in the file. A directory is 16 bytes, then its named entries,
//     then its id entries, 8 bytes each (name or id, offset; bit 31 of the offset: a
//     subdirectory). Root: the first id entry 16 (RT_VERSION), named entries skipped; none:
//     no resource. Then the first entry, named or not, at the name level and at the language
//     level; an empty directory there: no resource. Every entry down to the language must
//     point at a subdirectory, the language's at a data entry (16 bytes: data RVA, size).
//  5. The data's block: from the data RVA's file offset, its size bytes or as many as the
//     file holds. VS_VERSION_INFO: the key L"VS_VERSION_INFO" with its NUL at +6, then
//     VS_FIXEDFILEINFO at +40 with the signature 0xFEEF04BD; dwFileVersionMS and
//     dwFileVersionLS at +48 and +52 of the block give (MS >> 16, MS & 0xFFFF, LS >> 16).
//     The fourth number (LS & 0xFFFF) is not returned.
// Limits: none of its own beyond the file's size; every count (sections, entries) is
// bounded by the bytes that must hold it, so the work is linear in the input. Offsets and
// sums are computed in 64 bits. Every value is checked where it is read, so bytes that
// change while they are read give some answer or none, never a read outside them.
// These are the rules scripts/pe_version.py reads by, so both give the same version for
// the same file. No resource, damage anywhere, or not a PE file: nullopt.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

using FileVersion = std::array<int32_t, 3>;

std::optional<FileVersion> ReadPeFileVersion(std::string_view bytes);
