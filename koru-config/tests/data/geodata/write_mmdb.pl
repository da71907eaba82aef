#!/usr/bin/perl
# Writes a small MaxMind DB for the geodata tests.
#   write_mmdb.pl OUT IP_VERSION RECORD_SIZE ALIAS < networks
# Each input line: "<cidr> country <code>" or "<cidr> asn <number>".
# ALIAS 1 points ::ffff:0:0/96 and 2002::/16 at the IPv4 subtree.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($out, $version, $record_size, $alias) = @ARGV;
my %types = (
    country                  => 'map',
    iso_code                 => 'utf8_string',
    autonomous_system_number => 'uint32',
    autonomous_system_organization => 'utf8_string',
);
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version              => $version,
    record_size             => $record_size,
    database_type           => 'Koru-Test',
    languages               => ['en'],
    description             => { en => 'koru geodata test database' },
    map_key_type_callback   => sub { $types{ $_[0] } },
    alias_ipv6_to_ipv4      => $alias ? 1 : 0,
    remove_reserved_networks => 0,
);
while (my $line = <STDIN>) {
    chomp $line;
    next if $line =~ /^\s*$/;
    my ($cidr, $kind, $value) = split /\s+/, $line;
    if ($kind eq 'country') {
        $tree->insert_network($cidr, { country => { iso_code => $value } });
    } else {
        $tree->insert_network($cidr, { autonomous_system_number => $value + 0,
                                       autonomous_system_organization => "AS$value" });
    }
}
open my $fh, '>:raw', $out or die "cannot write $out: $!";
$tree->write_tree($fh);
close $fh or die "cannot close $out: $!";
