// vcf_reader.cpp: genotype codes from VCF and BCF files through htslib.
//
// Two passes, like the .bed reader's .bim/.fam then blocks: an index pass
// reads every record's site (chromosome, position, ID, alleles) and its file
// offset, without the genotypes; a block pass then seeks to the records of a
// block and decodes their GT fields into codes counting copies of one
// alternate allele.  Memory follows the number of SNPs (index) and the block
// (genotypes), never the whole file.  About 600 lines on purpose: the one
// file that holds htslib's handles, so their ownership is read in one place.
//
// The kernels take plain arguments and report a failure as a message about
// the file (the R side puts the path in front of it); the .Call glue at the
// end raises R errors only after every htslib handle and C++ object of the
// call is gone.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "htslib/bgzf.h"
#include "htslib/hfile.h"
#include "htslib/hts.h"
#include "htslib/hts_log.h"
#include "htslib/tbx.h"
#include "htslib/vcf.h"

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rinternals.h>

namespace {

static_assert(sizeof(int) == 4, "int must be 32 bits");

// The sites of the SNPs an index pass kept, one entry per SNP (a
// multi-allelic record split into one SNP per alternate allele gives several
// entries with the same offset).
struct VcfIndex {
    std::vector<std::string> samples;
    std::vector<std::string> contigs;  // names, by the SNPs' contig numbers
    std::vector<int> contig;
    std::vector<double> pos;
    std::vector<std::string> id, ref, alt;
    std::vector<double> offset;   // where the record starts (virtual offset)
    std::vector<int> allele;      // the alternate allele counted, 1-based
    std::vector<double> record;   // the record's number in the file, 1-based
    double n_records = 0;         // records read in the file or region
    int n_multi_skipped = 0;      // multi-allelic records left out
    int n_nonsnp_skipped = 0;     // records (or alleles) that are not SNPs
    int n_multi_split = 0;        // multi-allelic records split
};

// Keeps htslib's own console messages off while a call runs (every failure
// is reported to R instead) and restores the caller's level afterwards.
struct QuietHtslib {
    enum htsLogLevel old;
    QuietHtslib() : old(hts_get_log_level()) { hts_set_log_level(HTS_LOG_OFF); }
    ~QuietHtslib() { hts_set_log_level(old); }
    QuietHtslib(const QuietHtslib &) = delete;
    QuietHtslib &operator=(const QuietHtslib &) = delete;
};

struct HtsCloser {
    void operator()(htsFile *fp) const { hts_close(fp); }
};
struct HdrCloser {
    void operator()(bcf_hdr_t *h) const { bcf_hdr_destroy(h); }
};
struct RecCloser {
    void operator()(bcf1_t *r) const { bcf_destroy(r); }
};
struct IdxCloser {
    void operator()(hts_idx_t *i) const { hts_idx_destroy(i); }
};
struct TbxCloser {
    void operator()(tbx_t *t) const { tbx_destroy(t); }
};
struct ItrCloser {
    void operator()(hts_itr_t *i) const { hts_itr_destroy(i); }
};
using HtsPtr = std::unique_ptr<htsFile, HtsCloser>;
using HdrPtr = std::unique_ptr<bcf_hdr_t, HdrCloser>;
using RecPtr = std::unique_ptr<bcf1_t, RecCloser>;

std::string num(double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", x);
    return buf;
}

// A regular file, or a message: a FIFO, a device or a folder could block a
// read forever or is no data file.
bool regular_file(const char *path, std::string *err) {
    struct stat st;
    if (stat(path, &st) != 0) {
        *err = "does not exist or cannot be read";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *err = "is not a regular file (a FIFO, a device or a folder); "
               "VCF and BCF files are read from regular files only";
        return false;
    }
    return true;
}

// An index file beside the data, if present, must be regular too.
bool index_files_regular(const std::string &path, std::string *err) {
    for (const char *ext : {".tbi", ".csi"}) {
        std::string p = path + ext;
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            *err = "has an index '" + p + "' that is not a regular file";
            return false;
        }
    }
    return true;
}

// Records are read through BGZF (BCF, bgzipped VCF) or straight from the
// file (plain VCF); offsets are BGZF virtual offsets or byte offsets.
bool through_bgzf(const htsFile *fp) {
    return fp->format.format == bcf || fp->format.compression != no_compression;
}

int64_t file_tell(htsFile *fp) {
    return through_bgzf(fp) ? bgzf_tell(fp->fp.bgzf) : htell(fp->fp.hfile);
}

bool file_seek(htsFile *fp, int64_t off) {
    if (through_bgzf(fp)) return bgzf_seek(fp->fp.bgzf, off, SEEK_SET) >= 0;
    return hseek(fp->fp.hfile, off, SEEK_SET) >= 0;
}

// Opens a VCF or BCF file and reads its header; checks that its genotypes
// can be read as hard calls block by block.
bool open_vcf(const char *path, HtsPtr *fp, HdrPtr *hdr, std::string *err) {
    if (!regular_file(path, err) || !index_files_regular(path, err)) return false;
    fp->reset(hts_open(path, "r"));
    if (!*fp) {
        *err = "is not a VCF or BCF file (htslib cannot open it as one)";
        return false;
    }
    const htsFormat *fmt = hts_get_format(fp->get());
    if (fmt->category != variant_data || (fmt->format != vcf && fmt->format != bcf)) {
        char *desc = hts_format_description(fmt);
        *err = std::string("is not a VCF or BCF file (it reads as ") +
               (desc ? desc : "an unknown format") + ")";
        free(desc);
        return false;
    }
    if (fmt->compression == gzip) {
        *err = "is compressed with gzip, not bgzip, and cannot be read block "
               "by block; recompress it with bgzip";
        return false;
    }
    if (fmt->compression == bgzf && bgzf_check_EOF((*fp)->fp.bgzf) == 0) {
        *err = "is truncated: its last bgzip block (the end-of-file marker) "
               "is missing";
        return false;
    }
    hdr->reset(bcf_hdr_read(fp->get()));
    if (!*hdr) {
        *err = "has no valid VCF header";
        return false;
    }
    if (bcf_hdr_nsamples(hdr->get()) < 1) {
        *err = "has no samples in its header";
        return false;
    }
    int gt = bcf_hdr_id2int(hdr->get(), BCF_DT_ID, "GT");
    if (gt < 0 || !bcf_hdr_idinfo_exists(hdr->get(), BCF_HL_FMT, gt)) {
        int ds = bcf_hdr_id2int(hdr->get(), BCF_DT_ID, "DS");
        bool has_ds = ds >= 0 && bcf_hdr_idinfo_exists(hdr->get(), BCF_HL_FMT, ds);
        *err = has_ds ? "has dosages (FORMAT DS) but no hard calls (FORMAT GT); "
                        "genotypes are read from GT only, so call genotypes first"
                      : "has no FORMAT GT field in its header; genotypes are read "
                        "as hard calls from GT";
        return false;
    }
    return true;
}

std::string site(const bcf_hdr_t *hdr, const bcf1_t *rec) {
    const char *chr = bcf_hdr_id2name(hdr, rec->rid);
    return std::string(chr ? chr : "?") + ":" + num(static_cast<double>(rec->pos) + 1);
}

bool single_base(const char *a) {
    if (a[0] == '\0' || a[1] != '\0') return false;
    switch (a[0]) {
        case 'A': case 'C': case 'G': case 'T':
        case 'a': case 'c': case 'g': case 't':
            return true;
        default:
            return false;
    }
}

// Adds the SNPs of one record (already unpacked to its alleles) to `out`.
void keep_record(const bcf_hdr_t *hdr, bcf1_t *rec, int64_t off, double record,
                 bool snps_only, bool split, std::vector<int> *contig_of_rid,
                 VcfIndex *out) {
    int n_allele = rec->n_allele;
    if (n_allele > 2 && !split) {
        ++out->n_multi_skipped;
        return;
    }
    if (n_allele > 2) ++out->n_multi_split;
    const char *ref = rec->d.allele[0];
    int rid = rec->rid;
    if (rid >= static_cast<int>(contig_of_rid->size())) contig_of_rid->resize(rid + 1, -1);
    int k_last = n_allele > 1 ? n_allele - 1 : 1;
    for (int k = 1; k <= k_last; ++k) {
        const char *alt = k < n_allele ? rec->d.allele[k] : ".";
        if (snps_only && !(single_base(ref) && (k >= n_allele || single_base(alt)))) {
            ++out->n_nonsnp_skipped;
            continue;
        }
        if ((*contig_of_rid)[rid] < 0) {
            const char *name = bcf_hdr_id2name(hdr, rid);
            (*contig_of_rid)[rid] = static_cast<int>(out->contigs.size());
            out->contigs.emplace_back(name ? name : "");
        }
        out->contig.push_back((*contig_of_rid)[rid]);
        out->pos.push_back(static_cast<double>(rec->pos) + 1);
        out->id.emplace_back(rec->d.id ? rec->d.id : ".");
        out->ref.emplace_back(ref);
        out->alt.emplace_back(alt);
        out->offset.push_back(static_cast<double>(off));
        out->allele.push_back(k);
        out->record.push_back(record);
    }
}

// Positions `fp` at the first record of contig `chr` with POS in [beg, end]
// (1-based), through the file's index; `*none` when the region holds no
// record.
bool seek_region(const char *path, const char *chr, double beg, double end, htsFile *fp,
                 const bcf_hdr_t *hdr, bool *none, std::string *err) {
    std::unique_ptr<hts_idx_t, IdxCloser> idx;
    std::unique_ptr<tbx_t, TbxCloser> tbx;
    std::string p(path);
    if (fp->format.format == bcf) {
        idx.reset(bcf_index_load3(path, nullptr, HTS_IDX_SILENT_FAIL));
    } else if (fp->format.compression == bgzf) {
        tbx.reset(tbx_index_load3(path, nullptr, HTS_IDX_SILENT_FAIL));
    }
    if (!idx && !tbx) {
        *err = "has no index (" + p + (fp->format.format == bcf ? ".csi" : ".tbi or .csi") +
               "), which a region or chromosome selection needs; make one with "
               "bcftools index" + (fp->format.compression == bgzf || fp->format.format == bcf
                                       ? "" : " after compressing the file with bgzip");
        return false;
    }
    int tid = idx ? bcf_hdr_name2id(hdr, chr) : tbx_name2id(tbx.get(), chr);
    std::unique_ptr<hts_itr_t, ItrCloser> itr;
    if (tid >= 0) {
        hts_pos_t b = static_cast<hts_pos_t>(beg) - 1;
        hts_pos_t e = end >= 9e18 ? HTS_POS_MAX : static_cast<hts_pos_t>(end);
        itr.reset(idx ? bcf_itr_queryi(idx.get(), tid, b, e)
                      : tbx_itr_queryi(tbx.get(), tid, b, e));
    }
    // The first chunk of the query is where the region's records start;
    // from there the file is read in order, as a sorted file allows.
    *none = !itr || itr->n_off == 0;
    if (*none) return true;
    if (!file_seek(fp, static_cast<int64_t>(itr->off[0].u))) {
        *err = "could not be read at the start of its region (a damaged index?)";
        return false;
    }
    return true;
}

// The order of the records met so far.  A header that declares contigs
// declares them all; another name in a record is damage (htslib would add
// it to the header as it goes).
struct SiteOrder {
    int n_declared = 0;
    std::vector<char> seen;  // contigs met so far, by header number
    int prev_rid = -1;
    hts_pos_t prev_pos = -1;
    // Whether the current contig is the region's, and whether it was met:
    // by name, as a VCF without contig lines numbers its contigs as they come.
    bool in_chr = false, met_chr = false;
};

// Checks that record number `record` has a declared contig and follows the
// records before it in sorted order, and notes whether it is on `chr`.
bool check_order(const bcf_hdr_t *hdr, const bcf1_t *rec, double record, const char *chr,
                 SiteOrder *o, std::string *err) {
    int rid = rec->rid;
    if (rid < 0) {
        *err = "has a record without a valid chromosome: record " + num(record);
        return false;
    }
    if (o->n_declared > 0 && rid >= o->n_declared) {
        *err = "is damaged or not valid VCF: record " + num(record) + " (" +
               site(hdr, rec) + ") names a chromosome that its header "
               "does not declare";
        return false;
    }
    if (rid >= static_cast<int>(o->seen.size())) o->seen.resize(rid + 1, 0);
    if (rid != o->prev_rid) {
        if (o->seen[rid]) {
            *err = "is not sorted: record " + num(record) + " (" +
                   site(hdr, rec) + ") returns to chromosome " +
                   bcf_hdr_id2name(hdr, rid) + " after chromosome " +
                   bcf_hdr_id2name(hdr, o->prev_rid);
            return false;
        }
        o->seen[rid] = 1;
        if (chr) {
            const char *name = bcf_hdr_id2name(hdr, rid);
            o->in_chr = name && std::strcmp(name, chr) == 0;
            o->met_chr = o->met_chr || o->in_chr;
        }
    } else if (rec->pos < o->prev_pos) {
        *err = "is not sorted: record " + num(record) + " (" + site(hdr, rec) +
               ") comes after position " + num(static_cast<double>(o->prev_pos) + 1);
        return false;
    }
    o->prev_rid = rid;
    o->prev_pos = rec->pos;
    return true;
}

// The index pass.  With a contig name `chr`, only records of that contig
// with POS in [beg, end] (1-based) are kept, and the file's index finds the
// first of them.
bool vcf_index_scan(const char *path, const char *chr, double beg, double end,
                    bool snps_only, bool split, VcfIndex *out, std::string *err) {
    HtsPtr fp;
    HdrPtr hdr;
    if (!open_vcf(path, &fp, &hdr, err)) return false;
    int n_smp = bcf_hdr_nsamples(hdr.get());
    for (int i = 0; i < n_smp; ++i) out->samples.emplace_back(hdr->samples[i]);
    // The sites only: with every sample excluded, htslib skips the genotype
    // columns of each record.
    if (bcf_hdr_set_samples(hdr.get(), nullptr, 0) != 0) {
        *err = "has a header whose samples cannot be set aside";
        return false;
    }
    if (chr) {
        bool none = false;
        if (!seek_region(path, chr, beg, end, fp.get(), hdr.get(), &none, err)) return false;
        if (none) return true;
    }

    RecPtr rec(bcf_init());
    if (!rec) throw std::bad_alloc();
    SiteOrder order;
    order.n_declared = hdr->n[BCF_DT_CTG];
    std::vector<int> contig_of_rid;
    double record = 0;
    int64_t off = file_tell(fp.get());
    int ret;
    while ((ret = bcf_read(fp.get(), hdr.get(), rec.get())) == 0) {
        ++record;
        if (bcf_unpack(rec.get(), BCF_UN_STR) < 0) {
            *err = "has a record that cannot be read: record " + num(record) +
                   " (" + site(hdr.get(), rec.get()) + ")";
            return false;
        }
        if (!check_order(hdr.get(), rec.get(), record, chr, &order, err)) return false;
        if (chr) {
            if (!order.in_chr) {
                if (order.met_chr) break;
            } else if (static_cast<double>(rec->pos) + 1 > end) {
                break;
            } else if (static_cast<double>(rec->pos) + 1 >= beg) {
                out->n_records += 1;
                keep_record(hdr.get(), rec.get(), off, record, snps_only, split,
                            &contig_of_rid, out);
            }
        } else {
            out->n_records += 1;
            keep_record(hdr.get(), rec.get(), off, record, snps_only, split, &contig_of_rid,
                        out);
        }
        off = file_tell(fp.get());
    }
    if (ret < -1) {
        *err = "is damaged or truncated: reading stopped " +
               (record > 0 ? "after record " + num(record) + " (" + site(hdr.get(), rec.get()) + ")"
                           : std::string("at its first record"));
        return false;
    }
    return true;
}

// Code of one diploid call for alternate allele k: copies of k, or NA when
// an allele is missing or the call is not diploid.
inline int gt_code(const int32_t *p, int ploidy, int k) {
    if (ploidy != 2) return NA_INTEGER;
    int32_t a = p[0], b = p[1];
    if (a == bcf_int32_vector_end || b == bcf_int32_vector_end || bcf_gt_is_missing(a) ||
        bcf_gt_is_missing(b))
        return NA_INTEGER;
    return (bcf_gt_allele(a) == k) + (bcf_gt_allele(b) == k);
}

// The block pass: for SNP i, the record at offset[i] (which must sit at
// pos[i]), alternate allele allele[i]; codes[i * n_samples + s].
bool vcf_read_codes(const char *path, const double *offset, const int *allele,
                    const double *pos, int n, int n_samples, int *codes, std::string *err) {
    HtsPtr fp;
    HdrPtr hdr;
    if (!open_vcf(path, &fp, &hdr, err)) return false;
    if (bcf_hdr_nsamples(hdr.get()) != n_samples) {
        *err = "has changed since it was opened: it now has " +
               num(bcf_hdr_nsamples(hdr.get())) + " samples, not " + num(n_samples);
        return false;
    }
    RecPtr rec(bcf_init());
    if (!rec) throw std::bad_alloc();
    int32_t *gt = nullptr;
    int n_gt_alloc = 0;
    struct GtFree {
        int32_t **p;
        ~GtFree() { free(*p); }
    } gt_free{&gt};
    int ngt = 0;
    double loaded = -1;  // offset of the record in `rec`
    for (int i = 0; i < n; ++i) {
        int *col = codes + static_cast<std::size_t>(i) * static_cast<std::size_t>(n_samples);
        if (offset[i] != loaded) {
            int64_t want = static_cast<int64_t>(offset[i]);
            if (file_tell(fp.get()) != want && !file_seek(fp.get(), want)) {
                *err = "could not be read at the record of position " + num(pos[i]) +
                       " (has it changed since it was opened?)";
                return false;
            }
            int ret = bcf_read(fp.get(), hdr.get(), rec.get());
            if (ret != 0 || static_cast<double>(rec->pos) + 1 != pos[i]) {
                *err = ret < -1 ? "is damaged or truncated at the record of position " + num(pos[i])
                                : "has changed since it was opened: no record at position " +
                                      num(pos[i]) + " where one was";
                return false;
            }
            loaded = offset[i];
            ngt = bcf_get_genotypes(hdr.get(), rec.get(), &gt, &n_gt_alloc);
            if (ngt == -4) throw std::bad_alloc();
        }
        if (ngt <= 0) {
            // A record without GT: every genotype is missing.
            for (int s = 0; s < n_samples; ++s) col[s] = NA_INTEGER;
            continue;
        }
        int ploidy = ngt / n_samples;
        int k = allele[i];
        for (int s = 0; s < n_samples; ++s)
            col[s] = gt_code(gt + static_cast<std::size_t>(s) * ploidy, ploidy, k);
    }
    return true;
}

// ---- R glue ---------------------------------------------------------------

struct IndexToR {
    const VcfIndex *ix;
};

SEXP strings(const std::vector<std::string> &v) {
    SEXP out = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(v.size())));
    for (std::size_t i = 0; i < v.size(); ++i)
        SET_STRING_ELT(out, static_cast<R_xlen_t>(i), Rf_mkCharCE(v[i].c_str(), CE_UTF8));
    UNPROTECT(1);
    return out;
}

SEXP doubles(const std::vector<double> &v) {
    SEXP out = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size()));
    if (!v.empty()) std::memcpy(REAL(out), v.data(), v.size() * sizeof(double));
    return out;
}

SEXP ints(const std::vector<int> &v) {
    SEXP out = Rf_allocVector(INTSXP, static_cast<R_xlen_t>(v.size()));
    if (!v.empty()) std::memcpy(INTEGER(out), v.data(), v.size() * sizeof(int));
    return out;
}

SEXP index_to_r(void *data) {
    const VcfIndex &ix = *static_cast<IndexToR *>(data)->ix;
    const char *names[] = {"samples", "contigs", "contig", "pos", "id", "ref", "alt",
                           "offset", "allele", "record", "n_records", "n_multi_skipped",
                           "n_nonsnp_skipped", "n_multi_split", ""};
    SEXP out = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(out, 0, strings(ix.samples));
    SET_VECTOR_ELT(out, 1, strings(ix.contigs));
    SET_VECTOR_ELT(out, 2, ints(ix.contig));
    SET_VECTOR_ELT(out, 3, doubles(ix.pos));
    SET_VECTOR_ELT(out, 4, strings(ix.id));
    SET_VECTOR_ELT(out, 5, strings(ix.ref));
    SET_VECTOR_ELT(out, 6, strings(ix.alt));
    SET_VECTOR_ELT(out, 7, doubles(ix.offset));
    SET_VECTOR_ELT(out, 8, ints(ix.allele));
    SET_VECTOR_ELT(out, 9, doubles(ix.record));
    SET_VECTOR_ELT(out, 10, Rf_ScalarReal(ix.n_records));
    SET_VECTOR_ELT(out, 11, Rf_ScalarInteger(ix.n_multi_skipped));
    SET_VECTOR_ELT(out, 12, Rf_ScalarInteger(ix.n_nonsnp_skipped));
    SET_VECTOR_ELT(out, 13, Rf_ScalarInteger(ix.n_multi_split));
    UNPROTECT(1);
    return out;
}

void free_index(void *data, Rboolean jump) {
    if (jump) delete static_cast<IndexToR *>(data)->ix;
}

}  // namespace

extern "C" {

// .Call(path, chr or NULL, beg, end, snps_only, split): the sites of a VCF
// or BCF file, or a character string saying what is wrong with it.  The
// arguments are checked in R.
SEXP vorlap_vcf_index(SEXP path, SEXP chr, SEXP beg, SEXP end, SEXP snps_only,
                      SEXP split) {
    const char *p = CHAR(STRING_ELT(path, 0));
    const char *c = Rf_isNull(chr) ? nullptr : CHAR(STRING_ELT(chr, 0));
    double b = REAL(beg)[0], e = REAL(end)[0];
    bool so = LOGICAL(snps_only)[0] == TRUE, sp = LOGICAL(split)[0] == TRUE;
    char msg[1024] = "";
    VcfIndex *ix = nullptr;
    {
        QuietHtslib quiet;
        std::string err;
        try {
            ix = new VcfIndex();
            if (!vcf_index_scan(p, c, b, e, so, sp, ix, &err)) {
                std::snprintf(msg, sizeof msg, "%s", err.c_str());
                delete ix;
                ix = nullptr;
            }
        } catch (const std::bad_alloc &) {
            delete ix;
            ix = nullptr;
            std::snprintf(msg, sizeof msg, "could not be indexed: out of memory");
        }
    }
    if (!ix) return Rf_mkString(msg);
    IndexToR data{ix};
    SEXP cont = PROTECT(R_MakeUnwindCont());
    SEXP out = R_UnwindProtect(index_to_r, &data, free_index, &data, cont);
    delete ix;
    UNPROTECT(1);
    return out;
}

// .Call(path, offset, allele, pos, n_samples): an integer matrix, samples x
// SNPs, of codes counting copies of each SNP's alternate allele, NA missing;
// or a character string saying what went wrong.
SEXP vorlap_vcf_read(SEXP path, SEXP offset, SEXP allele, SEXP pos, SEXP n_samples) {
    const char *p = CHAR(STRING_ELT(path, 0));
    int n = Rf_length(offset);
    int ns = INTEGER(n_samples)[0];
    SEXP out = PROTECT(Rf_allocMatrix(INTSXP, ns, n));
    char msg[1024] = "";
    bool ok = false;
    {
        QuietHtslib quiet;
        std::string err;
        try {
            ok = vcf_read_codes(p, REAL(offset), INTEGER(allele), REAL(pos), n, ns,
                                INTEGER(out), &err);
            if (!ok) std::snprintf(msg, sizeof msg, "%s", err.c_str());
        } catch (const std::bad_alloc &) {
            std::snprintf(msg, sizeof msg, "could not be read: out of memory");
        }
    }
    UNPROTECT(1);
    if (!ok) return Rf_mkString(msg);
    return out;
}

}  // extern "C"
