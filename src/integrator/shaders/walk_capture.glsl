// Ray capture: the exact input and output of the first 2048 sampled walk invocations, claimed in
// GPU atomic order (word 40 records, 42..43 attempts, 44..45 refused, records of 52 words from 48).
#define WP_CAPTURE
void wpcap_count64(uint word){
    if(atomicAdd(wp_words[word],1u)==0xffffffffu)atomicAdd(wp_words[word+1u],1u);
}
void wpcap_store_vec4(uint word,vec4 v){
    wp_words[word]=floatBitsToUint(v.x);
    wp_words[word+1u]=floatBitsToUint(v.y);
    wp_words[word+2u]=floatBitsToUint(v.z);
    wp_words[word+3u]=floatBitsToUint(v.w);
}
int wpcap_begin(vec3 o,vec3 dir,vec2 interval,bool visibility){
    wpcap_count64(42u);
    uint index=atomicAdd(wp_words[40],0u);
    for(int attempt=0;attempt<4096;++attempt){
        if(index>=2048u){
            wpcap_count64(44u);
            return -1;
        }
        uint seen=atomicCompSwap(wp_words[40],index,index+1u);
        if(seen==index){
            uint r=48u+52u*index;
            wp_words[r]=floatBitsToUint(o.x);
            wp_words[r+1u]=floatBitsToUint(o.y);
            wp_words[r+2u]=floatBitsToUint(o.z);
            wp_words[r+3u]=floatBitsToUint(dir.x);
            wp_words[r+4u]=floatBitsToUint(dir.y);
            wp_words[r+5u]=floatBitsToUint(dir.z);
            wp_words[r+6u]=floatBitsToUint(interval.x);
            wp_words[r+7u]=floatBitsToUint(interval.y);
            wp_words[r+8u]=visibility?1u:0u;
            wp_words[r+9u]=pg_s[2].w>0.5?1u:0u;
            uvec2 p=uvec2(output_pixel());
            wp_words[r+23u]=p.x;
            wp_words[r+24u]=p.y;
            wpcap_store_vec4(r+25u,pg_s[0]);
            wpcap_store_vec4(r+29u,pg_s[1]);
            wpcap_store_vec4(r+33u,pg_s[2]);
            return int(index);
        }
        index=seen;
    }
    return -1;
}
void wpcap_end(int record,bool completed,float distance,vec3 normal,vec2 id,float att,uint nodes,uint leaves){
    if(record<0)return;
    uint r=48u+52u*uint(record);
    wp_words[r+10u]=completed?1u:0u;
    wp_words[r+11u]=completed?0u:1u;
    wp_words[r+12u]=floatBitsToUint(distance);
    wp_words[r+13u]=floatBitsToUint(normal.x);
    wp_words[r+14u]=floatBitsToUint(normal.y);
    wp_words[r+15u]=floatBitsToUint(normal.z);
    wp_words[r+16u]=floatBitsToUint(id.x);
    wp_words[r+17u]=floatBitsToUint(id.y);
    wp_words[r+18u]=floatBitsToUint(att);
    wp_words[r+19u]=nodes;
    wp_words[r+20u]=leaves;
    wp_words[r+21u]=floatBitsToUint(pg_s[5].x);
    wp_words[r+22u]=floatBitsToUint(pg_s[5].y);
    wpcap_store_vec4(r+37u,pg_s[0]);
    wpcap_store_vec4(r+41u,pg_s[1]);
    wpcap_store_vec4(r+45u,pg_s[2]);
}
