// Loses one allocation and ends normally: in a leak-checking build its exit reports the leak,
// which shows that the reports of the stack's processes reach the test that started them.
namespace {

[[gnu::noinline]] void lose_a_block()
{
    char *volatile block = new char[48];
    block[0] = 'x';
    block = nullptr;
}

}  // namespace

int main()
{
    lose_a_block();
    return 0;
}
