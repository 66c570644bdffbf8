add_test([=[PauliWord.MasksAndPhase]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=PauliWord.MasksAndPhase]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[PauliWord.MasksAndPhase]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_pauli_word.cpp:23]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[PauliWord.CountsBytesNotCharacters]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=PauliWord.CountsBytesNotCharacters]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[PauliWord.CountsBytesNotCharacters]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_pauli_word.cpp:42]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[PauliWord.LengthLimit]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=PauliWord.LengthLimit]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[PauliWord.LengthLimit]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_pauli_word.cpp:48]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[PauliWord.Parity]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=PauliWord.Parity]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[PauliWord.Parity]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_pauli_word.cpp:67]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[PauliWord.ApplyMatchesDenseKronecker]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=PauliWord.ApplyMatchesDenseKronecker]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[PauliWord.ApplyMatchesDenseKronecker]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_pauli_word.cpp:73]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[PauliWord.ApplyExamples]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=PauliWord.ApplyExamples]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[PauliWord.ApplyExamples]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_pauli_word.cpp:85]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[PauliWord.ApplyAccumulates]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=PauliWord.ApplyAccumulates]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[PauliWord.ApplyAccumulates]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_pauli_word.cpp:108]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[PauliWord.ThreadCountDoesNotChangeBits]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=PauliWord.ThreadCountDoesNotChangeBits]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[PauliWord.ThreadCountDoesNotChangeBits]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_pauli_word.cpp:119]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Hamiltonian.IdentityResidualSplit]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Hamiltonian.IdentityResidualSplit]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Hamiltonian.IdentityResidualSplit]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_hamiltonian.cpp:26]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Hamiltonian.ResidualProductMatchesDense]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Hamiltonian.ResidualProductMatchesDense]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Hamiltonian.ResidualProductMatchesDense]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_hamiltonian.cpp:52]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Hamiltonian.ResidualProductEdgeCases]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Hamiltonian.ResidualProductEdgeCases]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Hamiltonian.ResidualProductEdgeCases]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_hamiltonian.cpp:70]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Hamiltonian.ProductDoesNotDependOnThreads]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Hamiltonian.ProductDoesNotDependOnThreads]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Hamiltonian.ProductDoesNotDependOnThreads]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_hamiltonian.cpp:87]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Hamiltonian.RejectsEmptyAndUnequalLengths]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Hamiltonian.RejectsEmptyAndUnequalLengths]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Hamiltonian.RejectsEmptyAndUnequalLengths]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_hamiltonian.cpp:106]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Hamiltonian.Hermiticity]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Hamiltonian.Hermiticity]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Hamiltonian.Hermiticity]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_hamiltonian.cpp:118]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Selection.TaylorWorkedTable]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Selection.TaylorWorkedTable]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Selection.TaylorWorkedTable]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_selection.cpp:20]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Selection.TaylorBoundHoldsAndCountIsSmallest]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Selection.TaylorBoundHoldsAndCountIsSmallest]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Selection.TaylorBoundHoldsAndCountIsSmallest]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_selection.cpp:34]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Selection.TaylorDegenerateInputs]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Selection.TaylorDegenerateInputs]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Selection.TaylorDegenerateInputs]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_selection.cpp:47]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Selection.KrylovWorkedTable]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Selection.KrylovWorkedTable]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Selection.KrylovWorkedTable]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_selection.cpp:69]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Selection.KrylovBoundHoldsAlsoForTheWholeSpace]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Selection.KrylovBoundHoldsAlsoForTheWholeSpace]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Selection.KrylovBoundHoldsAlsoForTheWholeSpace]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_selection.cpp:81]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Selection.KrylovDegenerateInputs]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Selection.KrylovDegenerateInputs]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Selection.KrylovDegenerateInputs]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_selection.cpp:101]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Selection.RtolMustBePositive]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Selection.RtolMustBePositive]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Selection.RtolMustBePositive]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_selection.cpp:113]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[DenseExpm.OneByOneIsTheScalarExponential]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=DenseExpm.OneByOneIsTheScalarExponential]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[DenseExpm.OneByOneIsTheScalarExponential]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_dense_expm.cpp:31]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[DenseExpm.ZeroGivesIdentityExactly]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=DenseExpm.ZeroGivesIdentityExactly]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[DenseExpm.ZeroGivesIdentityExactly]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_dense_expm.cpp:36]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[DenseExpm.RotationGenerator]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=DenseExpm.RotationGenerator]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[DenseExpm.RotationGenerator]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_dense_expm.cpp:40]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[DenseExpm.NilpotentMatrix]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=DenseExpm.NilpotentMatrix]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[DenseExpm.NilpotentMatrix]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_dense_expm.cpp:54]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[DenseExpm.ExpTimesExpOfNegativeIsIdentity]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=DenseExpm.ExpTimesExpOfNegativeIsIdentity]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[DenseExpm.ExpTimesExpOfNegativeIsIdentity]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_dense_expm.cpp:62]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[DenseExpm.ScalingThresholdIsExact]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=DenseExpm.ScalingThresholdIsExact]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[DenseExpm.ScalingThresholdIsExact]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_dense_expm.cpp:81]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[GaussJordan.PivotsPastAZeroDiagonal]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=GaussJordan.PivotsPastAZeroDiagonal]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[GaussJordan.PivotsPastAZeroDiagonal]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_dense_expm.cpp:91]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[GaussJordan.EqualModuliKeepTheUpperRow]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=GaussJordan.EqualModuliKeepTheUpperRow]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[GaussJordan.EqualModuliKeepTheUpperRow]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_dense_expm.cpp:101]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[DenseMatmul.SkipsExactZerosOnly]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=DenseMatmul.SkipsExactZerosOnly]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[DenseMatmul.SkipsExactZerosOnly]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_dense_expm.cpp:110]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Krylov.BreakdownOnDiagonalOperator]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Krylov.BreakdownOnDiagonalOperator]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Krylov.BreakdownOnDiagonalOperator]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_propagators.cpp:132]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Krylov.RefusesNonHermitianResidual]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Krylov.RefusesNonHermitianResidual]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Krylov.RefusesNonHermitianResidual]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_propagators.cpp:148]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Propagators/BothPropagators.SignConventionAndIdentityPhase/Taylor]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Propagators/BothPropagators.SignConventionAndIdentityPhase/Taylor]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Propagators/BothPropagators.SignConventionAndIdentityPhase/Taylor]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_propagators.cpp:37]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Propagators/BothPropagators.SignConventionAndIdentityPhase/Krylov]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Propagators/BothPropagators.SignConventionAndIdentityPhase/Krylov]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Propagators/BothPropagators.SignConventionAndIdentityPhase/Krylov]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_propagators.cpp:37]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Propagators/BothPropagators.QuickPathIsExact/Taylor]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Propagators/BothPropagators.QuickPathIsExact/Taylor]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Propagators/BothPropagators.QuickPathIsExact/Taylor]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_propagators.cpp:47]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Propagators/BothPropagators.QuickPathIsExact/Krylov]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Propagators/BothPropagators.QuickPathIsExact/Krylov]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Propagators/BothPropagators.QuickPathIsExact/Krylov]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_propagators.cpp:47]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Propagators/BothPropagators.MatchesDenseExponential/Taylor]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Propagators/BothPropagators.MatchesDenseExponential/Taylor]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Propagators/BothPropagators.MatchesDenseExponential/Taylor]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_propagators.cpp:58]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Propagators/BothPropagators.MatchesDenseExponential/Krylov]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Propagators/BothPropagators.MatchesDenseExponential/Krylov]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Propagators/BothPropagators.MatchesDenseExponential/Krylov]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_propagators.cpp:58]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Propagators/BothPropagators.ZeroStateStaysZero/Taylor]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Propagators/BothPropagators.ZeroStateStaysZero/Taylor]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Propagators/BothPropagators.ZeroStateStaysZero/Taylor]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_propagators.cpp:88]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Propagators/BothPropagators.ZeroStateStaysZero/Krylov]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Propagators/BothPropagators.ZeroStateStaysZero/Krylov]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Propagators/BothPropagators.ZeroStateStaysZero/Krylov]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_propagators.cpp:88]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Propagators/BothPropagators.NanThetaGivesNanWithoutError/Taylor]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Propagators/BothPropagators.NanThetaGivesNanWithoutError/Taylor]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Propagators/BothPropagators.NanThetaGivesNanWithoutError/Taylor]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_propagators.cpp:94]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Propagators/BothPropagators.NanThetaGivesNanWithoutError/Krylov]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Propagators/BothPropagators.NanThetaGivesNanWithoutError/Krylov]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Propagators/BothPropagators.NanThetaGivesNanWithoutError/Krylov]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_propagators.cpp:94]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Propagators/BothPropagators.RejectsBadRtolAndUnboundedNorm/Taylor]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Propagators/BothPropagators.RejectsBadRtolAndUnboundedNorm/Taylor]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Propagators/BothPropagators.RejectsBadRtolAndUnboundedNorm/Taylor]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_propagators.cpp:100]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Propagators/BothPropagators.RejectsBadRtolAndUnboundedNorm/Krylov]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Propagators/BothPropagators.RejectsBadRtolAndUnboundedNorm/Krylov]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Propagators/BothPropagators.RejectsBadRtolAndUnboundedNorm/Krylov]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_propagators.cpp:100]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Propagators/BothPropagators.ThreadCountDoesNotChangeBits/Taylor]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Propagators/BothPropagators.ThreadCountDoesNotChangeBits/Taylor]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Propagators/BothPropagators.ThreadCountDoesNotChangeBits/Taylor]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_propagators.cpp:110]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
add_test([=[Propagators/BothPropagators.ThreadCountDoesNotChangeBits/Krylov]=]  /work/main/build-tests/spinflux_cpp_tests [==[--gtest_filter=Propagators/BothPropagators.ThreadCountDoesNotChangeBits/Krylov]==] --gtest_also_run_disabled_tests)
set_tests_properties([=[Propagators/BothPropagators.ThreadCountDoesNotChangeBits/Krylov]=]
  PROPERTIES
    
    _CMAKE_TEST_BUILD_DEPENDS [==[/work/main/build-tests/spinflux_cpp_tests]==]
    DEF_SOURCE_LINE [==[/work/main/tests/cpp/test_propagators.cpp:110]==]
    WORKING_DIRECTORY [==[/work/main/build-tests]==]
    SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]
    
)
set(spinflux_cpp_tests_TESTS [==[PauliWord.MasksAndPhase]==] [==[PauliWord.CountsBytesNotCharacters]==] [==[PauliWord.LengthLimit]==] [==[PauliWord.Parity]==] [==[PauliWord.ApplyMatchesDenseKronecker]==] [==[PauliWord.ApplyExamples]==] [==[PauliWord.ApplyAccumulates]==] [==[PauliWord.ThreadCountDoesNotChangeBits]==] [==[Hamiltonian.IdentityResidualSplit]==] [==[Hamiltonian.ResidualProductMatchesDense]==] [==[Hamiltonian.ResidualProductEdgeCases]==] [==[Hamiltonian.ProductDoesNotDependOnThreads]==] [==[Hamiltonian.RejectsEmptyAndUnequalLengths]==] [==[Hamiltonian.Hermiticity]==] [==[Selection.TaylorWorkedTable]==] [==[Selection.TaylorBoundHoldsAndCountIsSmallest]==] [==[Selection.TaylorDegenerateInputs]==] [==[Selection.KrylovWorkedTable]==] [==[Selection.KrylovBoundHoldsAlsoForTheWholeSpace]==] [==[Selection.KrylovDegenerateInputs]==] [==[Selection.RtolMustBePositive]==] [==[DenseExpm.OneByOneIsTheScalarExponential]==] [==[DenseExpm.ZeroGivesIdentityExactly]==] [==[DenseExpm.RotationGenerator]==] [==[DenseExpm.NilpotentMatrix]==] [==[DenseExpm.ExpTimesExpOfNegativeIsIdentity]==] [==[DenseExpm.ScalingThresholdIsExact]==] [==[GaussJordan.PivotsPastAZeroDiagonal]==] [==[GaussJordan.EqualModuliKeepTheUpperRow]==] [==[DenseMatmul.SkipsExactZerosOnly]==] [==[Krylov.BreakdownOnDiagonalOperator]==] [==[Krylov.RefusesNonHermitianResidual]==] [==[Propagators/BothPropagators.SignConventionAndIdentityPhase/Taylor]==] [==[Propagators/BothPropagators.SignConventionAndIdentityPhase/Krylov]==] [==[Propagators/BothPropagators.QuickPathIsExact/Taylor]==] [==[Propagators/BothPropagators.QuickPathIsExact/Krylov]==] [==[Propagators/BothPropagators.MatchesDenseExponential/Taylor]==] [==[Propagators/BothPropagators.MatchesDenseExponential/Krylov]==] [==[Propagators/BothPropagators.ZeroStateStaysZero/Taylor]==] [==[Propagators/BothPropagators.ZeroStateStaysZero/Krylov]==] [==[Propagators/BothPropagators.NanThetaGivesNanWithoutError/Taylor]==] [==[Propagators/BothPropagators.NanThetaGivesNanWithoutError/Krylov]==] [==[Propagators/BothPropagators.RejectsBadRtolAndUnboundedNorm/Taylor]==] [==[Propagators/BothPropagators.RejectsBadRtolAndUnboundedNorm/Krylov]==] [==[Propagators/BothPropagators.ThreadCountDoesNotChangeBits/Taylor]==] [==[Propagators/BothPropagators.ThreadCountDoesNotChangeBits/Krylov]==])
