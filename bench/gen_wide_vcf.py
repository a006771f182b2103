"""Writes a generated wide VCF of about MIB mebibytes: 629 samples whose
genotype fields are mostly missing ("./.:.:.:.:.,.,.:.:./."), the few called
ones with depths, qualities and likelihoods that agree with their genotype.
Call rates vary by site and by sample. Same bytes for the same arguments.

usage: gen_wide_vcf.py PATH [MIB=7.5] [SAMPLES=629]
"""
import random
import sys

path = sys.argv[1]
mib = float(sys.argv[2]) if len(sys.argv) > 2 else 7.5
nsamples = int(sys.argv[3]) if len(sys.argv) > 3 else 629
random.seed(42)
target = int(mib * 1024 * 1024)

names = ["S%05d" % (10000 + 37 * i) for i in range(nsamples)]
# Samples differ in how often they are called and how deep they are read.
propensity = [random.betavariate(1.2, 2.5) for _ in range(nsamples)]
depth = [random.uniform(8, 45) for _ in range(nsamples)]
bases = "ACGT"

header = [
    "##fileformat=VCFv4.2",
    '##FILTER=<ID=PASS,Description="All filters passed">',
    '##FILTER=<ID=LowQual,Description="Low quality">',
    '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
    '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">',
    '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Read depth">',
    '##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Genotype quality">',
    '##FORMAT=<ID=PL,Number=G,Type=Integer,Description="Phred-scaled likelihoods">',
    '##FORMAT=<ID=PID,Number=1,Type=String,Description="Phasing id">',
    '##FORMAT=<ID=PGT,Number=1,Type=String,Description="Phased genotype">',
    '##INFO=<ID=AC,Number=A,Type=Integer,Description="Allele count">',
    '##INFO=<ID=AF,Number=A,Type=Float,Description="Allele frequency">',
    '##INFO=<ID=AN,Number=1,Type=Integer,Description="Allele number">',
    '##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">',
    '##INFO=<ID=QD,Number=1,Type=Float,Description="Quality by depth">',
    '##INFO=<ID=MQ,Number=1,Type=Float,Description="Mapping quality">',
    "##contig=<ID=chr20,length=64444167>",
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + "\t".join(names),
]


def genotype_counts(nalt):
    return (nalt + 1) * (nalt + 2) // 2


def called(s, nalt, freq):
    """One called sample: GT:AD:DP:GQ:PL:PID:PGT."""
    a = 1 if random.random() < freq else 0
    b = 1 if random.random() < freq else 0
    if nalt > 1 and a:
        a = random.randint(1, nalt)
    dp = max(1, int(random.gauss(depth[s], depth[s] / 3)))
    if a == 0 and b == 0:
        alt_reads = 1 if random.random() < 0.05 else 0
    elif a and b:
        alt_reads = dp - (1 if random.random() < 0.05 else 0)
    else:
        alt_reads = sum(random.random() < 0.5 for _ in range(dp))
    ad = [dp - alt_reads] + [0] * nalt
    ad[max(a, b) or 1] += alt_reads
    gq = min(99, int(dp * random.uniform(2.0, 4.0)))
    pl = []
    for j in range(genotype_counts(nalt)):
        pl.append(0 if j == (a + b if nalt == 1 else 0) else min(9999, int(dp * random.uniform(2.5, 35)) + j))
    if random.random() < 0.03:
        phase = "%d|%d" % (a, b)
        pid = "%d_%s_%s" % (pos, ref, alt.split(",")[0])
    else:
        phase, pid = ".", "."
    return "%d/%d:%s:%d:%d:%s:%s:%s" % (min(a, b), max(a, b), ",".join(map(str, ad)), dp, gq,
                                        ",".join(map(str, pl)), pid, phase)


pos = 60000
size = sum(len(h) + 1 for h in header)
with open(path, "w") as f:
    f.write("\n".join(header) + "\n")
    while size < target:
        pos += int(random.expovariate(1 / 900)) + 1
        ref = random.choice(bases)
        if random.random() < 0.1:
            ref += "".join(random.choice(bases) for _ in range(random.randint(1, 6)))
        nalt = 2 if random.random() < 0.08 else 1
        alt = ",".join(random.choice([b for b in bases if b != ref[0]]) for _ in range(nalt))
        # Most sites are called in a few samples; some in many.
        rate = random.betavariate(0.4, 6) if random.random() < 0.8 else random.betavariate(2, 3)
        freq = random.betavariate(0.5, 3)
        missing = "./.:.:.:.:" + ",".join(["."] * genotype_counts(nalt)) + ":.:./."
        cols, ac, an, tdp = [], [0] * nalt, 0, 0
        for s in range(nsamples):
            if random.random() < rate * propensity[s] * 2:
                v = called(s, nalt, freq)
                cols.append(v)
                gt = v.split(":", 1)[0]
                for allele in gt.split("/"):
                    an += 1
                    if allele != "0":
                        ac[int(allele) - 1] += 1
                tdp += int(v.split(":")[2])
            else:
                cols.append(missing)
        qual = round(random.uniform(30, 5000), 2)
        info = "AC=%s;AF=%s;AN=%d;DP=%d;QD=%.2f;MQ=%.2f" % (
            ",".join(map(str, ac)), ",".join("%.3g" % (c / an if an else 0) for c in ac), an, tdp,
            qual / max(1, tdp), random.uniform(40, 60))
        line = "chr20\t%d\t%s\t%s\t%s\t%.2f\t%s\t%s\tGT:AD:DP:GQ:PL:PID:PGT\t%s\n" % (
            pos, "rs%d" % random.randint(1000, 99999999) if random.random() < 0.3 else ".", ref, alt, qual,
            "PASS" if qual > 100 else "LowQual", info, "\t".join(cols))
        f.write(line)
        size += len(line)
