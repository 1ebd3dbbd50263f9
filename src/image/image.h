#pragma once
// BIOS image rules shared by both families: the vendor file header and card
// matching, the image identity checks, the card identity report.
//
// Every rule that reads an image takes the number of bytes that are really
// there ("available"): a search, pointer or record that would lead past them
// finds nothing.
#include <cstdio>

#include "platform/types.h"

namespace tarnex {

// The maker's PCI subsystem vendor ID: the marker that precedes a board's
// subsystem ID in an image.
constexpr WORD kMakerSubsystemVendor = 0x1F3A;

// ---- ROM image layout ----------------------------------------------------------
constexpr DWORD kRomSignature0 = 0x55;
constexpr DWORD kRomSignature1 = 0xAA;
constexpr DWORD kRomLengthByte = 2;        // length in 512-byte units
constexpr DWORD kRomLengthUnit = 512;
constexpr DWORD kPciPointerOffset = 0x18;  // word: offset of the PCI data structure
constexpr DWORD kAtiTablePointer = 0x48;   // word: offset of the ATI ROM table
constexpr DWORD kAtiTableTextArea = 0x12;  // word in the ATI ROM table: the text area
constexpr DWORD kPciDeviceIdOffset = 6;    // in the PCI data structure
constexpr DWORD kPciScanEnd = 0x400;       // "PCIR" and the subsystem marker: first 1 KB
constexpr DWORD kImageReadSize = 0x10000;  // an image is read 64 KB at a time

// Image length from header byte 2, 0 when the byte is not there.
DWORD image_length(const BYTE* data, DWORD available);

// ---- Bounded searches (both families) ------------------------------------------
constexpr long kNotFound = -1;
// True when text stands at offset, every byte of it inside the available bytes.
bool text_at(const BYTE* data, DWORD available, DWORD offset, const char* text);
// First offset in [from, to) where text stands, or kNotFound.
long find_text(const BYTE* data, DWORD available, DWORD from, DWORD to, const char* text);
// Little-endian word at offset; false when it is not all there.
bool word_at(const BYTE* data, DWORD available, DWORD offset, WORD* value);

// First "PCIR" in the first 1 KB, or kNotFound.
long find_pcir(const BYTE* data, DWORD available);
// Device ID of the first "PCIR" in the first 1 KB; false when there is none.
bool pcir_device_id(const BYTE* data, DWORD available, WORD* device);

// Subsystem ID after the maker's marker, scanning the first 1 KB and stopping
// at the stop pattern 00 C0 00 F0. kNoSubsystem when the marker is not found
// first; two images without marker have equal subsystem IDs.
constexpr long kNoSubsystem = -1;
long find_subsystem_id(const BYTE* data, DWORD available);

// ---- Maker record (both families) ----------------------------------------------
// "$QK", format version, model name in two parts, BIOS version, card number.
constexpr const char* kMakerSignature = "$QK";
constexpr DWORD kMakerSearchStart = 0x80;
constexpr DWORD kMakerFormat = 3;
constexpr DWORD kMakerName1 = 4;
constexpr DWORD kMakerNamePartLength = 8;
constexpr DWORD kMakerVersionLetter = 12;
constexpr DWORD kMakerVersionNumber = 13;
constexpr DWORD kMakerCardNumber = 14;
constexpr DWORD kMakerName2 = 32;
constexpr DWORD kMakerVersionSuffix = 189;
constexpr DWORD kMakerRecordSize = 190;   // a record that does not fit in the bytes is not found
constexpr BYTE kMakerFormatName2 = 18;    // second name part from this format version
constexpr BYTE kMakerFormatSuffix = 22;   // version suffix from this format version
constexpr BYTE kCardNumberUnknown = 0xFF;
constexpr DWORD kCardNameLength = 9;      // card matching: name part 1 and one byte of part 2

// Offset of the first "$QK" at 80h or later and below search_end, or
// kNotFound; only a record that fits in the available bytes is found.
long find_maker_record(const BYTE* data, DWORD available, DWORD search_end);

struct MakerRecordInfo {
  BYTE format_version;
  char model_name[2 * kMakerNamePartLength + 1];  // ends at its first zero byte
  char card_name[kCardNameLength + 1];
  char version_letter;
  BYTE version_number;
  char version_suffix;  // a blank below format 22
  BYTE card_number;
};
// The fields of the record at offset (as find_maker_record gave it).
MakerRecordInfo read_maker_record(const BYTE* data, long offset);
// "\nVGA card Model name: %s\n" and the BIOS version line of the record.
void print_maker_record(const MakerRecordInfo& record);

// ---- Legacy boards: ATI images without maker record ----------------------------
// Known by the device ID of the image and marker texts in 80h..27Fh.
constexpr WORD kDeviceRL10K = 0x5046;
constexpr WORD kDeviceRL20K = 0x5159;  // 4x16 memory: RL20KM, 8x16: RL30KM
constexpr WORD kDeviceKV = 0x5157;     // kv832 / kv867 builds
constexpr WORD kDeviceRL40K = 0x514C;
constexpr DWORD kMarkerStart = 0x80;
constexpr DWORD kMarkerEnd = 0x280;
constexpr const char* kMarker4x16 = "4x16";
constexpr const char* kMarker8x16 = "8x16";

// ---- ROM checksum (both families) ----------------------------------------------
// Byte sum of the first length bytes plus FFh for every position from length
// up to FFFFh: the checksum of a 64 KB ROM whose unused bytes are FFh.
constexpr DWORD kChecksumSpan = 0x10000;
WORD rom_checksum(const BYTE* data, DWORD length);

// ---- Vendor BIOS file and card matching ----------------------------------------
constexpr int kVendorSlots = 8;
struct FILEHEADER {
  char ID[4];                        // "$QK0"; a plain image has 55h AAh here
  DWORD MemTypeOffset[kVendorSlots];  // file offset of each image, 0: empty slot
};
static_assert(sizeof(FILEHEADER) == 36, "the header is 36 bytes on disk");

extern FILEHEADER FileHeader;
extern DWORD lPtr;     // file offset of the selected image, 0 for a plain image
extern int iSize;      // length of the selected image: its byte 2 * 512
extern BYTE cCardNo;   // 0: the image belongs to the card, 1: it does not
extern int iNewest;    // the image selected from a vendor file has a maker record

constexpr const char* kMsgMemoryAllocation = "Memory allocation error\n";
constexpr const char* kMsgNotVendorFile = "The file is not for Korvalen VGA BIOS !!!\n";
constexpr const char* kMsgNewest = "\nThe current BIOS version is the newest.\n";
constexpr const char* kMsgNotForCard = "\nThe VGA BIOS file does not match with VGA card!\n";
// A file that holds only part of its image (a download cut short): the file
// name, the bytes it holds of the image, the image's length.
constexpr const char* kMsgImageCutShort = "Error: %s is shorter than its image: %u of %u bytes. Nothing was written.\n";

// The 36-byte header from the start of the file into FileHeader; the
// number of bytes read.
std::size_t read_file_header(std::FILE* fp);
// What the got header bytes in FileHeader say: a plain ROM image (55h AAh
// where a vendor file has "$QK0"), or a vendor file.
bool plain_image_file(std::size_t got);
bool vendor_file(std::size_t got);
// Up to kImageReadSize bytes from offset into buf, which is cleared first so
// that bytes of an earlier image never stand in for missing ones.
DWORD read_file_image(std::FILE* fp, DWORD offset, BYTE* buf);
// Card matching of a file image against the installed ROM (its bytes):
// 0 the image belongs to the card, 1 it does not. accept_all: every image
// belongs ("u"). The installed ROM's length is its own byte 2 * 512.
int card_verdict(const BYTE* installed, DWORD installed_bytes, const BYTE* image, DWORD available, bool accept_all);
// Card number of an image without maker record, by device ID and markers;
// 0xFF when unknown (also without "PCI" in the first 1 KB or markers).
BYTE GetCardNoForNoTable(const BYTE* buf, DWORD available);

// ---- Image identity checks -----------------------------------------------------
extern WORD PCIpointer;     // offset of the PCI data structure, last DeviceIdCheck
extern WORD ATiROMpointer;  // offset of the ATI ROM table, last PartNumSearch
extern int match;           // set by a device-ID match, never cleared

// RomFileCheck codes.
constexpr DWORD kRomFileGood = 0;
constexpr DWORD kRomFileNo55 = 1;
constexpr DWORD kRomFileNoAA = 2;
constexpr DWORD kRomFileZeroLength = 3;
constexpr DWORD kRomFileChecksum = 4;
// Signature, length byte and byte sum over the image's own length. An image
// shorter than its length byte says cannot be summed: code 4.
DWORD RomFileCheck(const BYTE* data, DWORD available);
// The program command's text for a failing code (null for 0).
const char* RomFileCheckMessage(DWORD code);
constexpr const char* kMsgFlashChecksumOK = "Flash ROM checksum OK.\n";
constexpr const char* kMsgFlashChecksumError = "Flash ROM checksum error.\n";

// BIOS part number "113-ABCDE-FGH": at most 13 characters.
constexpr int kPartNumLength = 13;
constexpr int kPartPrefixLength = 7;
// Searches the text area the ATI ROM table points at for "113-", up to its
// first zero byte. 0 found (stored NUL-terminated in BiosPartNum, room for
// 14), 1 not found (BiosPartNum untouched).
int PartNumSearch(const BYTE* rombuf, DWORD available, char* BiosPartNum);
// The first 7 characters (prefix needs room for 8).
void part_number_prefix(const char* part_number, char* prefix);
// "0" and the characters after the first 7, every "-" made "0", read as a
// decimal number: 113-ABCDE-FGH gives DE0FGH; empty gives 0. Debug line
// "%s %ld\n" with the text and the number.
long bios_version_number(const char* part_number);

enum DeviceIdVerdict { kNoPciStructure, kDeviceIdMatch, kDeviceIdMismatch };
// File device ID against the ASIC's, both masked with idmask. Sets
// PCIpointer; a match sets match. The file device ID goes to *file_device.
DeviceIdVerdict DeviceIdCheck(const BYTE* image, DWORD available, WORD asic_device, WORD idmask, WORD* file_device);
// 0 when the prefixes are equal (two empty part numbers are), 1 when not.
int PartNumCheck(const char* rom_part, const char* file_part);
// 1 when the file's BIOS version number is below the ROM's, else 0.
int BiosVerCheck(const char* rom_part, const char* file_part);
constexpr const char* kMsgDeviceIds = "   BIOS DeviceID = 0x%04X \n   ASIC DeviceID = 0x%04X\n";
constexpr const char* kMsgFileReadError = "File read error.\n";
constexpr const char* kMsgDeviceIdMismatch = "Error: ASIC DeviceID does not match with BIOS file \"%s\" DeviceID!\n";
constexpr const char* kMsgRomPartNum = "ROM BiosP/N  = %s\n";
constexpr const char* kMsgFilePartNum = "   File BiosP/N = %s\n";
constexpr const char* kMsgPartNumMismatch = "Error: BIOS P/N doesn't match.\n";
constexpr const char* kMsgOlderBios = "Error: BIOS '%s' is older than BIOS '%s'.\n";
constexpr const char* kMsgUseForce = "Use '-f' to force flashing.\n";

// ---- Card identity report ---------------------------------------------------
// Model name, BIOS version and sign-on or part-number text of an ATI ROM
// (its first n bytes; the record search ends at FFFEh).
constexpr DWORD kInfoRecordEnd = 0xFFFF;
constexpr DWORD kInfoBytes = kInfoRecordEnd + kMakerRecordSize;
void print_card_identity(const BYTE* data, DWORD n);
// "\nROM Check Sum (fill unused with ffh) = %04X\n" of a ROM's first length bytes.
void print_rom_checksum(const BYTE* data, DWORD length);

// This module's run state back to a fresh start.
void image_reset();

}  // namespace tarnex
