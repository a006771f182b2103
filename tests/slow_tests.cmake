# Tests that take seconds each (measured with ctest on a loaded machine):
# labelled "slow" so that a developer can leave them out locally with
# `ctest -LE slow`; CI runs everything. Each GoogleTest binary labels the
# names of this list it holds (qz7_add_test); other tests carry the label
# where they are added. Slow tests also carry a COST, so that CTest starts
# them first: on a fresh checkout it has no timings of its own, and a slow
# test started last keeps a run of few cores going long after the rest.
set(QZ7_SLOW_TESTS
  ComponentCodecs.WholeFileRoundTripOnFreshDecoder
  QueryableCodecs.StreamingEncodeIsByteIdentical
  ComponentCodecs.LineChunksRoundTripEachOnItsOwn
  BridgesArrowTest.DataFrameTargetsPrintTheSourceTable
  ProgramStreaming.ThreeMillionLineLogRestoresIdentically
  Compression.XzEncodersOnReusedTablesCodeAsFreshOnes
  SelectionWork.ContainerIsTheOneCompressWritesAlone
  VaultServe.StalledControlPlaneTimesOutWithoutHoldingOthers
  DataSafety.OutputKindsAreNeverReplacedByAnotherKindOfNode
  BridgesArrowTest.IpcAndFeatherFilesReadBackInPyarrow
  ColdtierTier.KillNineAtRandomPointsLosesNothing
  OptContainer.EveryTransformAndBackendRoundTripsEveryColumn
  ColdtierTier.NeverDeletesAFileReplacedWhileTiered
  DeltaEndToEnd.KilledRunsLoseNothing
  DeltaEndToEnd.ColumnTypesRoundTripOrAreRefused
  DeltaSafety.RunsKilledAtRandomPointsLoseNothing
  BridgesParquetTest.FailuresLeaveNothingBehind
  QueryableCodecs.RealFilesRoundTrip
  BridgesParquetTest.EmptyLinesAndZeroRowsAreKept
  BridgesArrowTest.Qz7ArrowSubcommand
  DeltaSafety.AFileThatCannotBeConvertedIsRefusedAlone
  Y4mReader.LumaEqualsFfmpegGrayForEveryColourSpace
  BridgesParquetTest.EveryColumnTypeRoundTripsFromParquetAndOrc
  CliProgram.PageLayoutIsReadableInHeadlessChromium
  DataSafety.OneBitDamageInAQueryableContainerNeverAnswersWrongly
  ProgramRoundTrip.EveryDomainInFreshProcesses
  DeltaSafety.ACheckpointedTableCountsEveryActiveFile
  DeltaEndToEnd.TierListRehydrate
  DeltaSafety.AFileReplacedWhileTieredIsKept
  OptSearch.BoundHoldsForEveryValueIncludingTheLimits
  CmdBench.RowsEqualTheCommandLineCompressors
  BridgesArrowTest.BatchesOfTheDefaultSize
  BridgesArrowTest.CommandLine
  QueryableModel.ColumnsThatPredictEachOtherAnswerQueries
  BridgesArrowTest.DataFrameTargetsWithoutTheirLibraries
  AutoSelectOnRealFiles.NoLargerThanTheBestExplicitDomain
  AutoSelectOnRealFiles.RecordsOfOtherKindsTakeTheLogCodecWhereItIsSmaller
  MigrateThreadPool.StaysWithinTheThreadBudget
  Compress.RawFormTakesTheSmallestOfferedBackEnd
  CmdFetch.BothModesGiveTheServedBytes
  S3/S3Clients.Section/hive
  AutoSelect.PicksTheExpectedCodecOnRealSamples
  ProgramRoundTrip.EveryFileOfBothSetsThroughAuto
)
