# Tests that take seconds each (measured with ctest on a loaded machine):
# labelled "slow" so that a developer can leave them out locally with
# `ctest -LE slow`; CI runs everything. Each GoogleTest binary labels the
# names of this list it holds (qz7_add_test); other tests carry the label
# where they are added.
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
)
